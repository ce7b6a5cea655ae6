// Cell serial texts come from devices: decoding their date codes must hold for any bytes, and
// every date it gives has the form YYYY-MM-DD.
#include <cstdlib>
#include <string_view>

#include "protocol/cell_serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto dates = kuvra::protocol::cell_production_dates(text);
  if (dates.size() > kuvra::protocol::split_cell_serials(text).size()) std::abort();
  for (const auto& date : dates) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') std::abort();
  }
  return 0;
}
