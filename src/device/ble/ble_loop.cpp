// The data path of one Bluetooth connection: notifications in, records and events out.
#include <fmt/format.h>

#include "common/log.hpp"
#include "device/ble/ble_frame.hpp"
#include "device/ble/ble_link_state.hpp"
#include "protocol/device_info.hpp"

namespace kuvra::device::ble {
namespace {

using State = BleLink::State;

// Each port list takes its length from the types list, and voltages and currents are read at the
// same indices. For example, three in_types give three in_interfaces.
records::RealtimeData realtime_of(const protocol::RawRealtime& raw) {
  auto ports = [](const std::vector<std::uint8_t>& types, const std::vector<std::uint32_t>& volts,
                  const std::vector<std::int16_t>& currents) {
    std::vector<records::InterfaceData> out;
    for (std::size_t i = 0; i < types.size(); ++i) out.push_back({types[i], volts[i], currents[i]});
    return out;
  };
  records::RealtimeData data;
  data.cell_voltage = raw.cell_voltages;
  data.temperature = raw.temperatures;
  data.in_interfaces = ports(raw.in_types, raw.in_voltages, raw.in_currents);
  data.out_interfaces = ports(raw.out_types, raw.out_voltages, raw.out_currents);
  data.soc = raw.soc;
  data.soh = raw.soh;
  data.power = raw.power;
  data.energy = raw.energy;
  return data;
}

// One time-sync write. The decoder takes the time as the device's only once the device has it.
void ble_sync_time(State& s, const std::string& peripheral, const BleCharacteristic& write_char,
                   BleDecoder& decoder) {
  const std::int64_t now = s.clock->unix_seconds();
  // A clock before the epoch is sent as 0 instead of wrapping in the unsigned cast, so -5 becomes
  // 0.
  const auto t = static_cast<std::uint32_t>(now < 0 ? 0 : now);
  // On a failed write the decoder keeps its old time, so no time the device never received is
  // shown. The next cycle end retries.
  if (!s.central->write(peripheral, write_char, ble_request_time_sync(t), s.timings.write, {})) {
    return;
  }
  decoder.device_info.device_timestamp = t;
  decoder.info_changed = true;
}

// This runs after every non-empty notification. Realtime is emitted each time, while info and
// alarms are emitted only when flagged. Each flag is cleared before its emit, so a change is sent
// once.
void ble_emit_updates(State& s, records::EventSink& sink, BleConnectionId connection,
                      BleDecoder& decoder) {
  // Once its connection was reset or overtaken, a loop must not refill the caches emptied for it.
  if (!s.is_live(connection)) return;
  const records::RealtimeData realtime = realtime_of(decoder.raw_realtime);
  {
    std::lock_guard lock(s.realtime_mutex);
    s.cached_realtime = realtime;
  }
  sink.emit(records::event::kRealtimeUpdate, records::to_json(realtime));
  if (decoder.info_changed) {
    decoder.info_changed = false;
    const auto rows = protocol::device_info_rows(decoder.device_info);
    {
      std::lock_guard lock(s.rows_mutex);
      s.cached_rows = rows;
    }
    sink.emit(records::event::kDeviceInfoUpdate, records::to_json(rows));
  }
  if (decoder.alarms_changed) {
    decoder.alarms_changed = false;
    {
      std::lock_guard lock(s.alarms_mutex);
      s.cached_alarms = decoder.alarm_list;
    }
    sink.emit(records::event::kAlarmsUpdate, records::to_json(decoder.alarm_list));
  }
}

}  // namespace

// A failed subscription skips the loop but still reaches end_connection, so "disconnected" is
// emitted as long as the connection is live.
void ble_notification_loop(std::shared_ptr<State> state, std::shared_ptr<records::EventSink> sink,
                           BleConnectionId connection, std::string peripheral,
                           std::optional<BleCharacteristic> write_char,
                           BleResult<std::shared_ptr<BleNotificationStream>> stream) {
  State& s = *state;
  BleDecoder decoder;
  if (!stream) {
    // Without its stream the connection delivers nothing: it has ended as far as the page goes.
    log_line(fmt::format("[ble] 订阅通知失败: {}", stream.error().message));
  } else {
    // The first device-info request is timed from the loop's start. It goes out only after one
    // full interval, not on the first notification.
    auto last_info_request = s.clock->now();
    if (write_char) ble_sync_time(s, peripheral, *write_char, decoder);
    while (auto notification = (*stream)->next()) {
      // This check comes before decoding, so a reset or a newer connection stops this loop at its
      // next notification.
      if (!s.is_live(connection)) break;
      if (notification->value.empty()) continue;
      ble_parse_notification(decoder, notification->uuid, notification->value);
      if (decoder.cycle_end) {
        decoder.cycle_end = false;
        if (write_char) ble_sync_time(s, peripheral, *write_char, decoder);
      }
      const auto now = s.clock->now();
      // The interval is checked only when a notification arrives. With a 10 s interval,
      // notifications at 9 s and 12 s send one request, at 12 s, and the next one is timed from 12
      // s.
      if (now - last_info_request >= s.timings.info_request_interval) {
        last_info_request = now;
        if (write_char) {
          s.central->write(peripheral, *write_char, ble_request_device_info(), s.timings.write, {});
        }
      }
      ble_emit_updates(s, *sink, connection, decoder);
    }
    (*stream)->close();
  }
  // This emits only when this loop cleared its own connection's flag. After a newer connect,
  // end_connection returns false and nothing is announced.
  if (s.end_connection(connection)) sink->emit(records::event::kDisconnected, nullptr);
}

}  // namespace kuvra::device::ble
