#pragma once
// The events the native side sends to the page, and the sink through which the layers below the
// core (the Bluetooth loop) send them without knowing the shell.
#include <string_view>

#include "records/records.hpp"

namespace kuvra::records {

namespace event {
inline constexpr std::string_view kDevicesUpdate = "devices://update";
inline constexpr std::string_view kScanDone = "scan://done";
inline constexpr std::string_view kRealtimeUpdate = "realtime://update";
inline constexpr std::string_view kDeviceInfoUpdate = "deviceinfo://update";
inline constexpr std::string_view kAlarmsUpdate = "alarms://update";
inline constexpr std::string_view kPollError = "poll://error";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kMiroInit = "miro://init";
inline constexpr std::string_view kBleInit = "ble://init";
inline constexpr std::string_view kUpdateAvailable = "update://available";
inline constexpr std::string_view kUpdateProgress = "update://progress";
inline constexpr std::string_view kUpdateReady = "update://ready";
inline constexpr std::string_view kUpdateError = "update://error";
}  // namespace event

// Sends one named event with its payload to every listener of the page. A failed send is the
// sink's business: senders never wait for it and never see it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

}  // namespace kuvra::records
