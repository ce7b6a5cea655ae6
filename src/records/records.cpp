/*
 * Turns the records into ordered JSON objects whose keys are inserted in the order written here,
 * and the header makes that order part of each record's format. Absent optional values become JSON
 * null, so every record always has the same set of keys. Lists go through the vector template in
 * the header, which calls these writers once per item.
 */
#include "records/records.hpp"

namespace kuvra::records {

namespace {

// An absent text gives a null value, never a missing key.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

Json to_json(const InterfaceData& value) {
  return Json{
      {"iface_type", value.iface_type}, {"voltage", value.voltage}, {"current", value.current}};
}

Json to_json(const RealtimeData& value) {
  Json out = Json::object();
  // The counts come from the vector sizes and are not stored separately, so they always match the
  // arrays: four cell voltages give cell_count 4.
  out["cell_count"] = static_cast<std::uint64_t>(value.cell_voltage.size());
  out["cell_voltage"] = value.cell_voltage;
  out["temp_count"] = static_cast<std::uint64_t>(value.temperature.size());
  out["temperature"] = value.temperature;
  // These calls go to the vector template in the header, which writes one to_json(InterfaceData)
  // object per port, in list order.
  out["in_interfaces"] = to_json(value.in_interfaces);
  out["out_interfaces"] = to_json(value.out_interfaces);
  out["soc"] = value.soc;
  out["soh"] = value.soh;
  out["power"] = value.power;
  out["energy"] = value.energy;
  return out;
}

Json to_json(const AlarmItem& value) {
  Json out = Json::object();
  out["alarm_type"] = value.alarm_type;
  out["cell_index"] = value.cell_index;
  out["error_value"] = value.error_value;
  out["error_value_high"] = value.error_value_high;
  out["timestamp"] = value.timestamp;
  out["state"] = value.state;
  return out;
}

Json to_json(const DataItem& value) { return Json{{"param", value.param}, {"value", value.value}}; }

Json to_json(const DeviceEntry& value) {
  Json out = Json::object();
  out["id"] = value.id;
  out["name"] = value.name;
  out["transport"] = value.transport;
  out["detail"] = value.detail;
  return out;
}

Json to_json(const ConnectResult& value) {
  Json out = Json::object();
  // success is always true and error always null, because a failed connect is a rejection and
  // never this record.
  out["success"] = true;
  out["protocol"] = value.protocol;
  out["error"] = nullptr;
  return out;
}

Json to_json(const StatusInfo& value) {
  Json out = Json::object();
  out["connected"] = value.connected;
  out["protocol"] = value.protocol;
  out["device_name"] = value.device_name;
  return out;
}

Json to_json(const BrandInfo& value) {
  Json out = Json::object();
  out["name"] = value.name;
  out["title"] = value.title;
  out["subtitle"] = value.subtitle;
  return out;
}

Json to_json(const UpdateInfo& value) {
  Json out = Json::object();
  out["version"] = value.version;
  out["notes"] = optional_text(value.notes);
  return out;
}

Json to_json(const UpdateProgress& value) {
  Json out = Json::object();
  out["chunk"] = value.chunk;
  // Uses the same null rule as optional_text: an unknown total gives null rather than 0.
  out["total"] = value.total ? Json(*value.total) : Json(nullptr);
  return out;
}

Json update_ready_json(std::string_view version) {
  Json out = Json::object();
  out["version"] = version;
  return out;
}

}  // namespace kuvra::records
