#include "device/ble/ble_link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/post.hpp>
#include <thread>

#include "common/log.hpp"
#include "device/ble/ble_frame.hpp"
#include "device/ble/ble_link_state.hpp"

namespace kuvra::device::ble {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

long long ms_since(BleClock& clock, Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(clock.now() - start).count();
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string debug_optional(const std::optional<std::int16_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

class SystemBleClock final : public BleClock {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(milliseconds duration) override { std::this_thread::sleep_for(duration); }
  std::int64_t unix_seconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

using State = BleLink::State;

// What a scan or connect returns once a reset has cancelled it; only the log shows it.
constexpr const char* kAbandonedText = "BLE 连接已取消";

Result<std::string> ble_get_adapter(State& s, const BleCancel& cancel) {
  {
    std::lock_guard lock(s.adapter_mutex);
    if (s.adapter) return *s.adapter;
  }
  auto adapters = s.central->adapters(cancel);
  if (!adapters) return fail(fmt::format("获取 BLE 适配器失败: {}", adapters.error().message));
  if (adapters->empty()) return fail("未找到 BLE 适配器（请确认系统蓝牙已开启）");
  std::lock_guard lock(s.adapter_mutex);
  s.adapter = adapters->front();
  return *s.adapter;
}

std::string peripheral_id(State& s, const std::string& peripheral, const BleAdvertisement& adv) {
  const bool none =
      std::all_of(adv.address.begin(), adv.address.end(), [](std::uint8_t b) { return b == 0; });
  return upper(ble_format_address(none ? s.central->address(peripheral) : adv.address));
}

std::optional<std::string> ble_find_peripheral(State& s, const std::string& adapter,
                                               const std::string& id, const BleCancel& cancel) {
  auto list = s.central->peripherals(adapter, s.timings.lookup, cancel);
  if (!list) return std::nullopt;
  const std::string wanted = upper(id);
  for (const auto& peripheral : *list) {
    if (cancel.cancelled()) return std::nullopt;
    auto adv = s.central->advertisement(peripheral, cancel);
    if (!adv || !*adv) continue;
    if (peripheral_id(s, peripheral, **adv) == wanted) return peripheral;
  }
  return std::nullopt;
}

struct SeenEntry {
  bool had_rssi;
  Clock::time_point reported;
};

Result<void> ble_scan_peripherals(State& s, const std::atomic<bool>& cancel,
                                  const BleFoundCallback& found, const BleCancel& reset) {
  auto adapter = ble_get_adapter(s, reset);
  if (!adapter) return fail(adapter.error());
  BleClock& clock = *s.clock;
  s.central->stop_scan(*adapter, reset);
  const auto t0 = clock.now();
  if (auto started = s.central->start_scan(*adapter, reset); !started) {
    // A discovery given up for a reset may still start: it is stopped like any other.
    if (reset.cancelled()) s.central->stop_scan(*adapter, reset);
    return fail(fmt::format("启动 BLE 扫描失败: {}", started.error().message));
  }
  ble_log(fmt::format("扫描启动完成，耗时 {} ms", ms_since(clock, t0)));
  {
    std::lock_guard lock(s.by_id_mutex);
    s.peripherals_by_id.clear();
  }
  const auto start = clock.now();
  std::optional<Clock::time_point> settled;
  std::map<std::string, SeenEntry> seen;
  for (;;) {
    if (cancel.load()) {
      ble_log(fmt::format("扫描收到连接请求，提前结束（已扫描 {} ms）", ms_since(clock, start)));
      break;
    }
    if (reset.cancelled()) {
      ble_log(fmt::format("扫描已取消（已扫描 {} ms）", ms_since(clock, start)));
      break;
    }
    const auto now = clock.now();
    if (now - start >= s.timings.scan_limit ||
        (settled && now - *settled >= s.timings.scan_settle)) {
      break;
    }
    auto list = s.central->peripherals(*adapter, std::nullopt, reset);
    for (const auto& peripheral : list ? *list : std::vector<std::string>{}) {
      if (reset.cancelled()) break;
      auto adv = s.central->advertisement(peripheral, reset);
      if (!adv || !*adv) continue;
      const BleAdvertisement& a = **adv;
      const std::string name = a.local_name.value_or("");
      if (name.empty() || !upper(name).starts_with(BLE_NAME_PREFIX)) continue;
      const std::string id = peripheral_id(s, peripheral, a);
      std::optional<std::int16_t> rssi;
      {
        std::lock_guard lock(s.rssi_mutex);
        if (a.rssi) {
          s.rssi_by_id[id] = *a.rssi;
          rssi = a.rssi;
        } else if (auto it = s.rssi_by_id.find(id); it != s.rssi_by_id.end()) {
          rssi = it->second;
        }
      }
      const auto entry = seen.find(id);
      const bool report = entry == seen.end() || (!entry->second.had_rssi && a.rssi);
      {
        std::lock_guard lock(s.by_id_mutex);
        s.peripherals_by_id[id] = peripheral;
      }
      if (report) {
        seen[id] = SeenEntry{a.rssi.has_value(), clock.now()};
        ble_log(fmt::format("发现设备 {} (rssi={}, 上报={})，扫描开始后 {} ms", name,
                            debug_optional(a.rssi), debug_optional(rssi), ms_since(clock, start)));
        found(BleFoundDevice{id, name, rssi});
      }
      if (!settled) {
        const auto at = clock.now();
        const bool all = std::all_of(seen.begin(), seen.end(), [&](const auto& e) {
          return e.second.had_rssi || at - e.second.reported >= s.timings.rssi_grace;
        });
        if (all) settled = at;
      }
    }
    clock.sleep_for(s.timings.scan_pause);
  }
  s.central->stop_scan(*adapter, reset);
  return {};
}

struct Connected {
  std::string peripheral;
  std::optional<BleCharacteristic> write_char;
  BleResult<std::shared_ptr<BleNotificationStream>> stream;
};

// Connect attempts with a lookup between them; the peripheral handle may be replaced.
Result<void> connect_attempts(State& s, const std::string& adapter, const std::string& id,
                              std::string& peripheral, Clock::time_point start,
                              const BleCancel& cancel) {
  BleClock& clock = *s.clock;
  std::string pending;
  for (int n = 1; n <= s.timings.connect_attempts; ++n) {
    if (cancel.cancelled()) break;
    const auto attempt = clock.now();
    auto result = s.central->connect(peripheral, s.timings.connect, cancel);
    // A success is a connection even when a reset came meanwhile (the central may have answered
    // before it looked at the token): the caller's abandon ends it.
    if (result) {
      ble_log(fmt::format("  connect 成功（第 {} 次，耗时 {} ms）", n, ms_since(clock, attempt)));
      return {};
    }
    // Failed and cancelled: the central has withdrawn the attempt itself.
    if (cancel.cancelled()) break;
    if (result.error().timed_out) {
      const auto limit = s.timings.connect.count();
      pending = fmt::format("BLE 连接超时（{} ms，未收到系统回调）", limit);
      ble_log(fmt::format("  connect 超时（第 {} 次，{} ms）", n, limit));
    } else {
      pending = fmt::format("BLE 连接失败: {}", result.error().message);
      ble_log(fmt::format("  connect 失败（第 {} 次，耗时 {} ms）: {}", n, ms_since(clock, attempt),
                          result.error().message));
    }
    if (n == 1) {
      if (auto again = ble_find_peripheral(s, adapter, id, cancel)) {
        ble_log("  已重新枚举到外设，准备重试");
        peripheral = *again;
      } else {
        ble_log("  重新枚举未找到该外设");
      }
    }
  }
  if (cancel.cancelled()) {
    ble_log(fmt::format("连接已取消，总耗时 {} ms", ms_since(clock, start)));
    return fail(kAbandonedText);
  }
  ble_log(fmt::format("连接失败，总耗时 {} ms", ms_since(clock, start)));
  return fail(pending);
}

const BleService* choose_service(const std::vector<BleService>& services) {
  for (const auto& service : services) {
    if (service.uuid == BLE_SERVICE_UUID) return &service;
  }
  for (const auto& service : services) {
    for (const auto& c : service.characteristics) {
      if (c.properties & BLE_NOTIFY_PROPERTY) return &service;
    }
  }
  return nullptr;
}

Result<Connected> ble_connect_and_subscribe(State& s, BleConnectionId connection,
                                            const std::string& id, const BleCancel& cancel) {
  BleClock& clock = *s.clock;
  {
    std::lock_guard lock(s.peripheral_mutex);
    s.connection.store(connection << 1);
    // The older connection's loop ends without a word: it is no longer the newest.
    s.end_streams();
    s.spawn_disconnect(std::exchange(s.peripheral, std::nullopt));
  }
  if (!s.wait_for_disconnects(cancel) && !cancel.cancelled()) {
    ble_log("  上一个外设的断开仍未完成，继续连接");
  }
  s.empty_caches();
  auto adapter = ble_get_adapter(s, cancel);
  if (!adapter) return fail(adapter.error());
  std::optional<std::string> peripheral;
  {
    std::lock_guard lock(s.by_id_mutex);
    if (auto it = s.peripherals_by_id.find(upper(id)); it != s.peripherals_by_id.end()) {
      peripheral = it->second;
    }
  }
  if (!peripheral) peripheral = ble_find_peripheral(s, *adapter, id, cancel);
  if (cancel.cancelled()) return fail(kAbandonedText);
  if (!peripheral) return fail(fmt::format("未发现 BLE 设备 {}", id));

  const auto start = clock.now();
  ble_log(fmt::format("连接开始 device_id={}", id));
  if (auto ok = connect_attempts(s, *adapter, id, *peripheral, start, cancel); !ok) {
    return fail(ok.error());
  }

  // Connected from here. Given up for a reset, the peripheral is disconnected in the background
  // (the next connect waits for that); nobody waits for the device.
  auto abandon = [&]() -> Result<Connected> {
    ble_log(fmt::format("连接已取消，总耗时 {} ms", ms_since(clock, start)));
    s.spawn_disconnect(*peripheral);
    return fail(kAbandonedText);
  };
  // A peripheral left connected after a failed set-up stops advertising and could not be found
  // again: give it up before reporting the failure.
  auto give_up = [&](std::string message) -> Result<Connected> {
    if (cancel.cancelled()) return abandon();
    s.central->disconnect(*peripheral, s.timings.disconnect);
    return fail(std::move(message));
  };
  if (cancel.cancelled()) return abandon();
  const auto discover_start = clock.now();
  if (auto ok = s.central->discover_services(*peripheral, s.timings.discover, cancel); !ok) {
    if (ok.error().timed_out) return give_up("BLE 发现服务超时");
    return give_up(fmt::format("BLE 发现服务失败: {}", ok.error().message));
  }
  if (cancel.cancelled()) return abandon();
  ble_log(fmt::format("  discover_services 完成，耗时 {} ms", ms_since(clock, discover_start)));
  // Listing what discovery found can fail on its own (a bus under load): say so, rather than
  // report a device without services.
  const auto services = s.central->services(*peripheral, cancel);
  if (!services) return give_up(fmt::format("BLE 发现服务失败: {}", services.error().message));
  if (cancel.cancelled()) return abandon();
  const BleService* service = choose_service(*services);
  if (!service) return give_up("未发现可订阅的 Notify 特征");

  // The stream is opened before the first subscription, so nothing the device sends right
  // after subscribing is lost before the loop starts reading.
  Connected result{*peripheral, std::nullopt, s.central->notifications(*peripheral)};
  if (result.stream) s.track(*result.stream);
  auto abandon_stream = [&] {
    if (result.stream) (*result.stream)->close();
    return abandon();
  };
  int subscribed = 0;
  for (const auto& c : service->characteristics) {
    if (c.uuid == BLE_WRITE_CHAR_UUID) {
      ble_log("  跳过 subscribe fff4（写特征，无需订阅通知）");
      result.write_char = c;
      continue;
    }
    if (!(c.properties & BLE_NOTIFY_PROPERTY)) continue;
    if (cancel.cancelled()) return abandon_stream();
    const auto sub_start = clock.now();
    auto ok = s.central->subscribe(*peripheral, c, s.timings.subscribe, cancel);
    if (cancel.cancelled()) return abandon_stream();
    if (ok) {
      ++subscribed;
      ble_log(fmt::format("  subscribe {} 成功，耗时 {} ms", c.uuid, ms_since(clock, sub_start)));
    } else if (ok.error().timed_out) {
      ble_log(fmt::format("  subscribe {} 超时（{} ms）", c.uuid, s.timings.subscribe.count()));
    } else {
      ble_log(fmt::format("  subscribe {} 失败: {}", c.uuid, ok.error().message));
    }
  }
  if (subscribed == 0) log_line("[ble] 警告：未发现可订阅的 Notify 特征，设备主动推送将收不到");
  bool stored = false;
  {
    // A reset that came after the last look at the token has cancelled it by now: under this
    // lock, either the reset finds the peripheral stored, or the connect finds the token
    // cancelled.
    std::lock_guard lock(s.peripheral_mutex);
    if (!cancel.cancelled()) {
      s.peripheral = *peripheral;
      s.connection.store((connection << 1) | 1);
      stored = true;
    }
  }
  if (!stored) return abandon_stream();
  if (result.write_char) {
    s.central->write(*peripheral, *result.write_char, ble_request_open(), s.timings.write, cancel);
    s.central->write(*peripheral, *result.write_char, ble_request_device_info(), s.timings.write,
                     cancel);
  }
  ble_log(fmt::format("连接流程完成，总耗时 {} ms（订阅 {} 个特征）", ms_since(clock, start),
                      subscribed));
  return result;
}

// Tries the lock in short steps until `by`. (A timed mutex would do, but its steady-clock wait is
// one that ThreadSanitizer cannot follow.)
bool lock_by(std::unique_lock<std::mutex>& lock, Clock::time_point by) {
  while (!lock.try_lock()) {
    if (Clock::now() >= by) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Publishes the token of the scan or connect that holds the link, for a reset (or, for a scan,
// a connect) to cancel.
class WorkScope {
 public:
  // A connect asked for when `asked` resets had been made starts cancelled if another came since.
  explicit WorkScope(State& s, bool scans = false, std::optional<std::uint64_t> asked = {})
      : s_(s) {
    std::lock_guard lock(s_.peripheral_mutex);
    s_.work = cancel;
    s_.work_scans = scans;
    if (asked && *asked != s_.resets) cancel.cancel();
  }
  ~WorkScope() {
    std::lock_guard lock(s_.peripheral_mutex);
    s_.work.reset();
    s_.work_scans = false;
  }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

  const BleCancel cancel;

 private:
  State& s_;
};

std::uint64_t resets_so_far(State& s) {
  std::lock_guard lock(s.peripheral_mutex);
  return s.resets;
}

// Waits for the link as long as the work that holds it takes.
std::unique_lock<std::mutex> take_link(State& s) {
  ++s.waiting_for_link;
  std::unique_lock lock(s.runtime_mutex);
  --s.waiting_for_link;
  return lock;
}

// A reset that came while the connect waited for the link was meant for it too (a newer connect
// or the page's close asked for it): it gives up before it touches a device, or the connection a
// newer connect may hold by now.
Result<BleConnectionId> connect_asked(BleLink& link, std::shared_ptr<records::EventSink> sink,
                                      const std::string& id, std::uint64_t asked) {
  State& s = link.state();
  const auto lock = take_link(s);
  const BleConnectionId connection = s.newest() + 1;
  WorkScope work(s, false, asked);
  if (work.cancel.cancelled()) {
    ble_log(fmt::format("连接 {} 等待链路期间已被重置，未开始", id));
    return fail(kAbandonedText);
  }
  auto connected = ble_connect_and_subscribe(s, connection, id, work.cancel);
  if (!connected) {
    s.end_connection(connection);
    return fail(connected.error());
  }
  // The loop keeps the link's state alive; the link's destructor ends its stream and waits.
  s.post([state = link.shared_state(), sink = std::move(sink), connection,
          c = std::move(*connected)]() mutable {
    ble_notification_loop(std::move(state), std::move(sink), connection, c.peripheral, c.write_char,
                          std::move(c.stream));
  });
  return connection;
}

}  // namespace

BleClock& system_ble_clock() {
  // Never destroyed: threads the program does not join may ask it while the process ends.
  static auto* clock = new SystemBleClock;
  return *clock;
}

std::string ble_format_address(const BleAddress& a) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", a[0], a[1], a[2], a[3], a[4],
                     a[5]);
}

bool BleLink::State::end_connection(BleConnectionId id) {
  std::uint64_t value = connection.load();
  while ((value >> 1) == id) {
    if (connection.compare_exchange_weak(value, id << 1)) return true;
  }
  return false;
}

void BleLink::State::empty_caches() {
  {
    std::lock_guard lock(realtime_mutex);
    cached_realtime = records::RealtimeData{};
  }
  {
    std::lock_guard lock(rows_mutex);
    cached_rows.clear();
  }
  std::lock_guard lock(alarms_mutex);
  cached_alarms.clear();
}

void BleLink::State::post(std::function<void()> task) { asio::post(*runtime, std::move(task)); }

// Nobody waits for the disconnect itself; the next connect waits until it is done.
void BleLink::State::spawn_disconnect(const std::optional<std::string>& peripheral) {
  if (!peripheral) return;
  {
    std::lock_guard lock(disconnects_mutex);
    ++disconnects_pending;
  }
  // The runtime is joined before the state goes, so the task may use it.
  post([this, p = *peripheral] {
    central->disconnect(p, timings.disconnect);
    std::lock_guard lock(disconnects_mutex);
    --disconnects_pending;
    disconnects_done.notify_all();
  });
}

bool BleLink::State::wait_for_disconnects(const BleCancel& cancel) {
  // In short steps, so that a reset is noticed.
  const auto deadline = Clock::now() + timings.disconnect;
  std::unique_lock lock(disconnects_mutex);
  while (disconnects_pending > 0 && !cancel.cancelled() && Clock::now() < deadline) {
    disconnects_done.wait_for(lock, milliseconds(10));
  }
  return disconnects_pending == 0;
}

bool BleLink::State::settle(milliseconds limit) {
  // In short steps: the work's end is seen under its own lock, which is taken before this one.
  const auto deadline = Clock::now() + limit;
  ++settling;
  struct Done {
    std::atomic<int>& count;
    ~Done() { --count; }
  } done{settling};
  for (;;) {
    bool working = false;
    {
      std::lock_guard lock(peripheral_mutex);
      working = work.has_value();
    }
    // Work spawns its disconnects before it ends, so once it has ended the count holds them all.
    std::unique_lock lock(disconnects_mutex);
    if (!working && disconnects_pending == 0) return true;
    if (Clock::now() >= deadline) return false;
    disconnects_done.wait_for(lock, milliseconds(10));
  }
}

void BleLink::State::drop_held_connection() {
  connection.fetch_and(~std::uint64_t{1});
  end_streams();
  spawn_disconnect(std::exchange(peripheral, std::nullopt));
  empty_caches();
}

void BleLink::State::track(const std::shared_ptr<BleNotificationStream>& stream) {
  std::lock_guard lock(streams_mutex);
  std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
  streams.push_back(stream);
}

void BleLink::State::end_streams() {
  std::vector<std::weak_ptr<BleNotificationStream>> ended;
  {
    std::lock_guard lock(streams_mutex);
    ended.swap(streams);
  }
  for (const auto& weak : ended) {
    if (auto stream = weak.lock()) stream->close();
  }
}

Result<std::unique_ptr<BleLink>> BleLink::create(BleLinkOptions options) {
  auto state = std::make_shared<State>();
  state->central = std::move(options.central);
  state->clock = options.clock ? options.clock : &system_ble_clock();
  state->timings = options.timings;
  try {
    state->runtime = options.runtime_threads
                         ? std::make_unique<asio::thread_pool>(options.runtime_threads)
                         : std::make_unique<asio::thread_pool>();
  } catch (const std::exception& e) {
    return fail(fmt::format("创建 BLE 运行时失败: {}", e.what()));
  }
  return std::unique_ptr<BleLink>(new BleLink(std::move(state)));
}

BleLink::BleLink(std::shared_ptr<State> state) : state_(std::move(state)) {}

BleLink::~BleLink() {
  state_->end_streams();
  state_->runtime->join();
}

void ble_scan(BleLink& link, const std::atomic<bool>& cancel, const BleFoundCallback& found,
              std::optional<std::chrono::steady_clock::time_point> link_by) {
  State& s = link.state();
  std::unique_lock lock(s.runtime_mutex, std::defer_lock);
  if (!link_by) {
    lock.lock();
  } else if (!lock_by(lock, *link_by)) {
    log_line(fmt::format("[ble] 扫描失败: {}", kBleLinkBusyText));
    return;
  }
  WorkScope work(s, true);
  // A connect that asked for the scan's end before its token was published found nothing to
  // cancel: it is seen here, before any stack call that could hang.
  if (cancel.load()) {
    ble_log("扫描收到连接请求，未启动");
    return;
  }
  if (auto ok = ble_scan_peripherals(s, cancel, found, work.cancel); !ok) {
    log_line(fmt::format("[ble] 扫描失败: {}", ok.error()));
  }
}

Result<BleConnectionId> ble_connect(BleLink& link, std::shared_ptr<records::EventSink> sink,
                                    const std::string& id) {
  return connect_asked(link, std::move(sink), id, resets_so_far(link.state()));
}

Result<BleConnectionId> ble_connect_first(BleLink& link, std::shared_ptr<records::EventSink> sink) {
  State& s = link.state();
  const std::uint64_t asked = resets_so_far(s);
  std::optional<std::string> first;
  {
    const auto lock = take_link(s);
    WorkScope work(s, false, asked);
    if (work.cancel.cancelled()) return fail(kAbandonedText);
    const std::atomic<bool> never{false};
    auto ok = ble_scan_peripherals(
        s, never,
        [&](const BleFoundDevice& device) {
          if (!first) first = device.id;
        },
        work.cancel);
    if (!ok) log_line(fmt::format("[ble] 扫描失败: {}", ok.error()));
    if (work.cancel.cancelled()) return fail(kAbandonedText);
  }
  if (!first) return fail("未发现 BLE 设备（请确认系统蓝牙已开启且设备处于广播状态）");
  return connect_asked(link, std::move(sink), *first, asked);
}

void ble_reset(BleLink& link) {
  State& s = link.state();
  std::lock_guard lock(s.peripheral_mutex);
  // A scan or connect under way gives up at once and drops what it made itself.
  ++s.resets;
  if (s.work) s.work->cancel();
  s.drop_held_connection();
}

void ble_cancel_scan(BleLink& link) {
  State& s = link.state();
  std::lock_guard lock(s.peripheral_mutex);
  if (s.work && s.work_scans) s.work->cancel();
}

bool ble_wait_for_disconnects(BleLink& link, std::chrono::milliseconds limit) {
  return link.state().settle(limit);
}

void ble_drop_connection(BleLink& link, BleConnectionId connection) {
  State& s = link.state();
  // Connects change the connection number only under this lock.
  std::lock_guard lock(s.peripheral_mutex);
  if (s.newest() != connection) return;
  s.drop_held_connection();
}

bool ble_link_connected(const BleLink& link) { return link.state().connected(); }

records::RealtimeData ble_cached_realtime(const BleLink& link) {
  State& s = link.state();
  std::lock_guard lock(s.realtime_mutex);
  return s.cached_realtime;
}

std::vector<records::DataItem> ble_cached_device_info(const BleLink& link) {
  State& s = link.state();
  std::lock_guard lock(s.rows_mutex);
  return s.cached_rows;
}

std::vector<records::AlarmItem> ble_cached_alarms(const BleLink& link) {
  State& s = link.state();
  std::lock_guard lock(s.alarms_mutex);
  return s.cached_alarms;
}

}  // namespace kuvra::device::ble
