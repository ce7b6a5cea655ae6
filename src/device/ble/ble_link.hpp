#pragma once
// The Bluetooth link: scanning for ULVO peripherals, connecting and subscribing, the opening
// requests, and the notification loop that decodes what the device pushes, keeps the latest
// records in the link's caches and emits them as events. It knows neither the shell nor the
// application state: events go to the EventSink it is given.
//
// How the application core uses it (every function may be called from any thread; scans and
// connects exclude one another, and each of them blocks its caller):
//   start-up     auto link = BleLink::create({std::make_shared<BluezCentral>()});
//                  // BluezCentral(BluezOptions{bus_address}) talks to the mock daemon of
//                  // tools/devsim/ble instead; an error here is fatal for the program
//   device scan  ble_scan(*link, scan_cancel, [&](const BleFoundDevice& d) { ... });
//                  // the core's scan turns each report into its device row
//   connect      Result<BleConnectionId> c = ble_connect(*link, sink, id);
//                  // blocks until connected and subscribed (at most some 40 s); the loop then
//                  // runs on the link's own runtime and emits "realtime://update",
//                  // "deviceinfo://update", "alarms://update" and, when the connection ends,
//                  // "disconnected". An error is the user-facing message text.
//   overtaken    ble_drop_connection(*link, *c);  // drops that connection only, never a newer one
//   connect-all  ble_connect_first(*link, sink)   // scans, connects the first device reported
//   disconnect   ble_reset(*link);  // drops whatever is connected and cancels a scan or connect
//                                   // under way; waits neither for them nor for the device
//   wired connect  scan_cancel = true; ble_cancel_scan(*link);  // ends a scan under way at once
//   exit         ble_reset(*link); ble_wait_for_disconnects(*link, 1s);  // before the process ends
//   commands     ble_cached_realtime / ble_cached_device_info / ble_cached_alarms(*link)
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device/ble/ble_central.hpp"
#include "device/ble/ble_decoder.hpp"
#include "device/ble/ble_frame.hpp"
#include "records/events.hpp"
#include "records/records.hpp"

namespace kuvra::device::ble {

// The link's time limits and pauses; tests shorten them.
struct BleTimings {
  std::chrono::milliseconds scan_limit{BLE_SCAN_LIMIT_MS};
  std::chrono::milliseconds scan_settle{BLE_SCAN_SETTLE_MS};
  std::chrono::milliseconds rssi_grace{BLE_RSSI_GRACE_MS};
  std::chrono::milliseconds scan_pause{BLE_SCAN_PAUSE_MS};
  std::chrono::milliseconds lookup{BLE_LOOKUP_TIMEOUT_MS};
  std::chrono::milliseconds disconnect{BLE_DISCONNECT_TIMEOUT_MS};
  int connect_attempts = BLE_CONNECT_ATTEMPTS;
  std::chrono::milliseconds connect{BLE_CONNECT_TIMEOUT_MS};
  std::chrono::milliseconds discover{BLE_DISCOVER_TIMEOUT_MS};
  std::chrono::milliseconds subscribe{BLE_SUBSCRIBE_TIMEOUT_MS};
  std::chrono::milliseconds write{BLE_WRITE_TIMEOUT_MS};
  std::chrono::seconds info_request_interval{BLE_INFO_REQUEST_INTERVAL_S};
};

struct BleLinkOptions {
  std::shared_ptr<BleCentral> central;
  BleClock* clock = nullptr;  // the system clock when null; must outlive the link
  BleTimings timings;
  std::size_t runtime_threads = 0;  // the runtime's default when 0
};

// What the scan reports for each ULVO peripheral.
struct BleFoundDevice {
  std::string id;    // upper-case "AA:BB:CC:DD:EE:FF"
  std::string name;  // the advertised local name as advertised
  std::optional<std::int16_t> rssi;
};
using BleFoundCallback = std::function<void(const BleFoundDevice&)>;

// Names one successful connect. The loop, its "disconnected" and ble_drop_connection act only on
// their own connection, so work of an older connection cannot end or announce the end of a newer.
using BleConnectionId = std::uint64_t;

class BleLink {
 public:
  // Builds the link with its own runtime. An error (the runtime could not be built) says so with
  // its cause; start-up treats it as fatal.
  static Result<std::unique_ptr<BleLink>> create(BleLinkOptions options);
  ~BleLink();  // ends every notification stream and waits for the runtime's work
  BleLink(const BleLink&) = delete;
  BleLink& operator=(const BleLink&) = delete;

  struct State;
  State& state() const { return *state_; }
  std::shared_ptr<State> shared_state() const { return state_; }

 private:
  explicit BleLink(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Lists ULVO peripherals for at most about 4 s, calling `found` on this thread for each new device
// and again when one first seen without RSSI gets one. Returns when the scan ends, `cancel` is
// seen set or a reset cancels it; a failure is logged, not returned. With `link_by`, a scan that cannot have the link by
// then (another scan or a connect still holds it) gives up, so that its caller's thread is free.
void ble_scan(BleLink& link, const std::atomic<bool>& cancel, const BleFoundCallback& found,
              std::optional<std::chrono::steady_clock::time_point> link_by = std::nullopt);
inline constexpr const char* kBleLinkBusyText =
    "BLE 链路忙（上一次扫描或连接仍未结束），已放弃本次扫描";

// Connects the peripheral of the device id, subscribes its notifying characteristics, writes the
// opening requests and starts the notification loop. Blocks until subscribed.
Result<BleConnectionId> ble_connect(BleLink& link, std::shared_ptr<records::EventSink> sink,
                                    const std::string& id);
// Scans and connects the first ULVO device reported.
Result<BleConnectionId> ble_connect_first(BleLink& link, std::shared_ptr<records::EventSink> sink);

// Ends the connection without waiting for the device: the flag is cleared, the peripheral is
// disconnected in the background and the caches are emptied. A scan or connect under way is
// cancelled, not waited for: the stack call it waits in is abandoned, and a connect drops what it
// made itself, so nothing it connects outlives the reset.
void ble_reset(BleLink& link);
// ble_reset, but only while `connection` is still the link's newest connection.
void ble_drop_connection(BleLink& link, BleConnectionId connection);
// Ends the scan under way at once, also inside a stack call that never answers; a connect under
// way is left alone. The scan's `cancel` must be set first: a scan about to begin then sees it.
void ble_cancel_scan(BleLink& link);
// Waits at most `limit` for the scan or connect under way to end and for the disconnects sent so
// far (by resets, and by connects that gave up) to be done; true when none is left. A process that
// ended before a Disconnect reached the stack would leave its device connected, and a device left
// connected stops advertising.
bool ble_wait_for_disconnects(BleLink& link, std::chrono::milliseconds limit);

bool ble_link_connected(const BleLink& link);

records::RealtimeData ble_cached_realtime(const BleLink& link);
std::vector<records::DataItem> ble_cached_device_info(const BleLink& link);
std::vector<records::AlarmItem> ble_cached_alarms(const BleLink& link);

// The device id of a peripheral: its advertised address, else its own, "AA:BB:CC:DD:EE:FF".
std::string ble_format_address(const BleAddress& address);

}  // namespace kuvra::device::ble
