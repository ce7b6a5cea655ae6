#pragma once
// What the core needs of the Bluetooth link, named after the link's own operations. The link
// itself lives below the core and is joined to it through this interface; without an adapter the
// null port stands in: its scan finds nothing and its connects fail with the link's text.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "records/events.hpp"
#include "records/records.hpp"

namespace kuvra::app {

// One ULVO peripheral reported by a Bluetooth scan.
struct BleFoundDevice {
  std::string id;
  std::string name;
  std::optional<std::int16_t> rssi;
};

using BleFoundCallback = std::function<void(const BleFoundDevice&)>;
// Names one successful connect, so that dropping it never touches a newer connection.
using BleConnectionId = std::uint64_t;
// Called by the link when the notification stream of the connection it was given ends.
using BleStreamEnd = std::function<void()>;

class BlePort {
 public:
  virtual ~BlePort() = default;
  // Blocks until the scan ends (by itself or through `cancel`); errors are the link's to log. A
  // scan that cannot have the link by `link_by` (a scan or connect still holds it) gives up.
  virtual void ble_scan(const std::atomic<bool>& cancel, const BleFoundCallback& found,
                        std::chrono::steady_clock::time_point link_by) = 0;
  // Blocks until connected and subscribed; the link then pushes records through `events`.
  virtual Result<BleConnectionId> ble_connect(const std::string& id,
                                              std::shared_ptr<records::EventSink> events,
                                              BleStreamEnd on_stream_end) = 0;
  // Scans and connects to the first ULVO device found.
  virtual Result<BleConnectionId> ble_connect_first(std::shared_ptr<records::EventSink> events,
                                                    BleStreamEnd on_stream_end) = 0;
  // Drops the connection without waiting for the device and empties the caches; cancels a scan or
  // connect under way without waiting for it, and nothing that connect makes is left behind.
  virtual void ble_reset() = 0;
  // ble_reset, but only while `connection` is still the newest connection.
  virtual void ble_drop_connection(BleConnectionId connection) = 0;
  // Ends the scan under way at once, even inside a stack call that never answers; the scan's
  // `cancel` is set first, so that a scan about to begin sees it.
  virtual void ble_cancel_scan() = 0;
  // Waits at most `limit` for the scan or connect under way to end and for the disconnects sent so
  // far to be done; true when none is left.
  virtual bool ble_wait_for_disconnects(std::chrono::milliseconds limit) = 0;
  virtual records::RealtimeData ble_cached_realtime() = 0;
  virtual std::vector<records::DataItem> ble_cached_device_info() = 0;
  virtual std::vector<records::AlarmItem> ble_cached_alarms() = 0;
};

inline constexpr const char* kBleNoAdapterText = "未找到 BLE 适配器（请确认系统蓝牙已开启）";
inline constexpr const char* kBleNoDeviceText =
    "未发现 BLE 设备（请确认系统蓝牙已开启且设备处于广播状态）";

// A machine without a Bluetooth adapter.
std::shared_ptr<BlePort> make_null_ble_port();

}  // namespace kuvra::app
