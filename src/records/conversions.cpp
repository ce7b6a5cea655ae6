#include "records/conversions.hpp"

#include <algorithm>

namespace kuvra::records {

namespace {

// One direction's ports: as many as there are both a voltage and a current for; a missing type
// reads as 0.
std::vector<InterfaceData> ports(const std::vector<std::uint8_t>& types,
                                 const std::vector<std::uint32_t>& voltages,
                                 const std::vector<std::int16_t>& currents) {
  const size_t n = std::min(voltages.size(), currents.size());
  std::vector<InterfaceData> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back({i < types.size() ? types[i] : std::uint8_t{0}, voltages[i], currents[i]});
  }
  return out;
}

}  // namespace

RealtimeData realtime_from_raw(protocol::RawRealtime raw) {
  RealtimeData out;
  out.in_interfaces = ports(raw.in_types, raw.in_voltages, raw.in_currents);
  out.out_interfaces = ports(raw.out_types, raw.out_voltages, raw.out_currents);
  out.cell_voltage = std::move(raw.cell_voltages);
  out.temperature = std::move(raw.temperatures);
  out.soc = raw.soc;
  out.soh = raw.soh;
  out.power = raw.power;
  out.energy = raw.energy;
  return out;
}

std::vector<AlarmItem> to_alarm_items(std::vector<AlarmItem> items) { return items; }

}  // namespace kuvra::records
