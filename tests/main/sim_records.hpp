#pragma once
// The simulated ULVO device's records as the page receives them, and small readers of answers.
#include <fmt/format.h>

#include <string>

#include "core_fixture.hpp"

namespace kuvra::app::testing {

// The simulated ULVO device's realtime record as the page receives it.
constexpr const char* kSimRealtime =
    R"({"cell_count":2,"cell_voltage":[3700,3712],"temp_count":2,)"
    R"("temperature":[251,263],"in_interfaces":[{"iface_type":2,"voltage":5000,"current":1500}],)"
    R"("out_interfaces":[{"iface_type":1,"voltage":9000,"current":2000},)"
    R"({"iface_type":3,"voltage":5000,"current":500}],"soc":87,"soh":98,"power":20500,)"
    R"("energy":64380})";

// The status with no connection standing or coming.
constexpr const char* kNotConnected = R"({"connected":false,"protocol":"","device_name":""})";

inline std::string connect_answer(const char* protocol) {
  return fmt::format(R"({{"success":true,"protocol":"{}","error":null}})", protocol);
}

inline Json connect_args(const std::string& id, const std::string& transport) {
  return Json{{"id", id}, {"transport", transport}};
}

inline std::string row_value(const Json& rows, const std::string& param) {
  for (const auto& row : rows) {
    if (row["param"] == param) return row["value"].get<std::string>();
  }
  return "<none>";
}

}  // namespace kuvra::app::testing
