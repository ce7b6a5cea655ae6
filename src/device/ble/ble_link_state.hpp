#pragma once
// The link's members, shared by the link object and the tasks it spawns on its runtime.
#include <asio/thread_pool.hpp>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "device/ble/ble_link.hpp"

namespace kuvra::device::ble {

struct BleLink::State {
  std::shared_ptr<BleCentral> central;
  BleClock* clock;
  BleTimings timings;

  std::mutex adapter_mutex;
  std::optional<std::string> adapter;
  std::mutex rows_mutex;
  std::vector<records::DataItem> cached_rows;
  std::mutex alarms_mutex;
  std::vector<records::AlarmItem> cached_alarms;
  // Guards the stored peripheral and the work under way, and every change of `connection` but the
  // loop's own end: a reset and the end of a connect see one another, whichever comes first.
  std::mutex peripheral_mutex;
  std::optional<std::string> peripheral;
  std::optional<BleCancel> work;  // the token of the scan or connect under way
  bool work_scans = false;        // whether that work is a scan
  // Held by whoever runs Bluetooth work to its end, so scans and connects exclude one another.
  // A reset never takes it: it cancels the work under way instead of waiting for it.
  std::mutex runtime_mutex;
  std::unique_ptr<asio::thread_pool> runtime;
  std::mutex by_id_mutex;
  std::map<std::string, std::string> peripherals_by_id;
  std::mutex rssi_mutex;
  std::map<std::string, std::int16_t> rssi_by_id;
  std::mutex realtime_mutex;
  records::RealtimeData cached_realtime;
  // The newest connection's number shifted left by one, its lowest bit the connected flag: one
  // atomic word, so a loop can clear the flag of its own connection and never of a newer one.
  std::atomic<std::uint64_t> connection{0};
  // The stream of the newest connection. Ending it ends that connection's loop at once, also when
  // the stack never reports the end (a loop waiting forever would hold a runtime thread).
  std::mutex streams_mutex;
  std::vector<std::weak_ptr<BleNotificationStream>> streams;
  // Background disconnects not yet done. A connect waits for them: a late Disconnect of the same
  // device would otherwise end the connection just made.
  std::mutex disconnects_mutex;
  std::condition_variable disconnects_done;
  int disconnects_pending = 0;
  std::atomic<int> settling{0};  // callers waiting in settle() (tests order themselves by it)
  std::atomic<int> waiting_for_link{0};  // connects waiting for runtime_mutex (the same, for tests)
  // Resets so far, counted under peripheral_mutex: a connect that waited for the link gives up
  // when one came after its call.
  std::uint64_t resets = 0;

  bool connected() const { return connection.load() & 1; }
  BleConnectionId newest() const { return connection.load() >> 1; }
  bool is_live(BleConnectionId id) const { return connection.load() == ((id << 1) | 1); }
  // Clears the connected flag of `id`; false when a newer connection has begun meanwhile.
  bool end_connection(BleConnectionId id);
  void empty_caches();
  void post(std::function<void()> task);
  void track(const std::shared_ptr<BleNotificationStream>& stream);
  void end_streams();
  void spawn_disconnect(const std::optional<std::string>& peripheral);
  // Waits at most the disconnect limit, or until `cancel` is cancelled; true when none is left.
  bool wait_for_disconnects(const BleCancel& cancel);
  // Waits at most `limit` for the work under way to end and then for every disconnect sent; true
  // when none is left.
  bool settle(std::chrono::milliseconds limit);
  // Ends the connection the link holds: the flag, its stream, its caches; the peripheral is
  // disconnected in the background. The caller holds peripheral_mutex.
  void drop_held_connection();
};

// The notification loop of one connection; runs on the link's runtime until its stream ends.
void ble_notification_loop(std::shared_ptr<BleLink::State> state,
                           std::shared_ptr<records::EventSink> sink, BleConnectionId connection,
                           std::string peripheral, std::optional<BleCharacteristic> write_char,
                           BleResult<std::shared_ptr<BleNotificationStream>> stream);

}  // namespace kuvra::device::ble
