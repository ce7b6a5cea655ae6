/*
 * Lists the devices a connect could use and fills in their models while the page watches; each
 * change to the list emits the whole list again. start_scan marks the scan as running and gives it
 * a token, then run_scan_task does the work on the blocking pool. That work lists MIRO candidates,
 * lists MIDI endpoints, probes the weak ports and then the strong ports, and scans Bluetooth last.
 * A watchdog thread and the normal finish both end the scan through end_scan, whose
 * compare-exchange on the token lets only one of them emit scan-done. Each probe runs on its own
 * thread under the probe time limit. A probe is skipped whenever a connect, a connection or
 * another user holds the device library it needs.
 */
#include "main/scan.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/utf8_text.hpp"
#include "device/library_gate.hpp"
#include "main/tasks.hpp"
#include "protocol/ulvo/queries.hpp"

namespace kuvra::app {

namespace ev = records::event;
using device::DeviceLibrary;
using device::ProbeOutcome;
using records::DeviceEntry;

namespace {

// The detail of a weak MIRO candidate's row until probe_busy_ports replaces it.
constexpr const char* kProbingText = "正在识别设备...";
constexpr const char* kBusyPortText = "MIRO 设备（MIDI 端口被占用）";
constexpr const char* kNoModelText = "MIDI 设备（未读到型号）";

std::string model_detail(const std::string& model) { return fmt::format("型号：{}", model); }

// Ends the scan `token` if it still holds `scanning`; true for the one caller that ends it.
bool end_scan(AppState& state, std::uint64_t token) {
  // The exchange writes 0 only while current_scan still equals `token`. If the watchdog and
  // finish_scan both end token 5, the first swaps 5 for 0 and gets true; the second sees 0 and
  // gets false, so scan-done is emitted once.
  std::uint64_t expected = token;
  if (!state.current_scan.compare_exchange_strong(expected, 0)) return false;
  // Cleared after current_scan, so a new scan can only start once the slot already reads 0.
  state.scanning.store(false);
  return true;
}

void scan_watchdog(const shell::AppHandle& app, AppState& state, std::uint64_t token,
                   const std::stop_token& stop) {
  // A sleep that does not run its full span ends the watchdog without touching the scan.
  if (!state.clock.sleep_for(state.timings().scan_watchdog, stop)) return;
  if (!end_scan(state, token)) return;
  log_line(fmt::format(
      "[scan] 扫描超过 {} s 仍未结束（多半卡在厂商库），已强制收尾",
      std::chrono::duration_cast<std::chrono::seconds>(state.timings().scan_watchdog).count()));
  emit(app, ev::kScanDone, nullptr);
}

// A probe calls a device library only while no connect is under way, no device is connected and
// nobody else is inside that library; otherwise it is skipped instead of waiting.
bool probe_may_call(AppState& state, DeviceLibrary library, const std::string& port) {
  // `connecting` counts connects under way; any nonzero count skips the probe.
  if (current_kind(state) != ConnectionKind::None || state.connecting.load() > 0) {
    log_line(fmt::format("[probe] {} 探测已跳过：有设备正在连接或已连接", port));
    return false;
  }
  // With a zero wait, a library held elsewhere fails at once. The lease lives only inside this if
  // statement, so this is only a check.
  if (auto lease = device::library_gate(library).acquire(milliseconds(0)); !lease) {
    log_line(fmt::format("[probe] {} 探测已跳过：{}", port, lease.error()));
    return false;
  }
  return true;
}

// A copy of the base options with a zero gate wait, so the probe's own open also fails instead of
// waiting.
device::LinkOptions probe_options(const device::LinkOptions& base) {
  device::LinkOptions options = base;
  options.hold_gate_for_span = true;
  options.gate_wait = milliseconds(0);
  return options;
}

// A failed read and a reply of only white space both count as no model.
std::optional<std::string> usable_model(const Result<std::string>& model) {
  if (!model || trim_white_space(*model).empty()) return std::nullopt;
  return *model;
}

std::string debug_form(const std::optional<std::string>& model) {
  return model ? fmt::format("Some({})", device::quoted_text(*model)) : "None";
}

// Opens, reads and closes within one call. The close result is ignored, and the model read is
// returned whatever the close does.
std::optional<std::string> probe_bridge_once(AppState& state) {
  device::Ch9347Transport link(probe_options(state.options.ch9347));
  if (auto opened = device::ch9347_open(link); !opened) {
    log_line(fmt::format("[probe] 打开 CH9347 设备失败: {}", opened.error()));
    return std::nullopt;
  }
  auto model = usable_model(protocol::query_connection(link));
  log_line(fmt::format("[probe] CH9347 握手结果: {}", debug_form(model)));
  if (!model) {
    log_line("[probe] CH9347 已打开但读不到型号（接收通道 / 握手异常，macOS 需 SetDevCfg）");
  }
  (void)device::ch9347_close(link);
  return model;
}

std::optional<std::string> probe_midi_once(AppState& state, const std::string& port) {
  device::MidiTransport link(probe_options(state.options.midi));
  if (auto opened = device::midi_open(link, port); !opened) {
    log_line(fmt::format("[probe] 打开 MIDI 设备 {} 失败: {}", port, opened.error()));
    return std::nullopt;
  }
  auto model = usable_model(protocol::query_connection(link));
  state.clock.sleep_for(state.timings().probe_close_pause);
  if (auto closed = device::midi_close(link); !closed) {
    log_line(fmt::format("[probe] 关闭 MIDI 设备 {} 失败: {}", port, closed.error()));
  }
  return model;
}

// Runs `probe` on a thread of its own and waits for it at most the probe limit; none when it did
// not answer in time (its late answer is dropped).
template <typename T>
std::optional<T> with_timeout(AppState& state, const char* name, const std::string& port,
                              std::function<T()> probe) {
  // Shared with the probe thread, which may outlive this function after a time-out; its late write
  // then goes to a channel nobody waits on.
  struct Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool closed = false;
  };
  auto channel = std::make_shared<Channel>();
  const auto started = state.threads.spawn(name, [channel, probe](std::stop_token) {
    std::optional<T> value;
    try {
      value = probe();
    } catch (...) {
      // Closing the channel without a value counts as a time-out.
    }
    {
      std::lock_guard lock(channel->mutex);
      channel->value = std::move(value);
      channel->closed = true;
    }
    channel->ready.notify_all();
  });
  // No thread started means no probe ran, which is handled like a time-out.
  if (!started) return std::nullopt;
  std::unique_lock lock(channel->mutex);
  channel->ready.wait_for(lock, state.clock.real(state.timings().probe_timeout),
                          [&] { return channel->closed; });
  // Empty both after the time limit and when the probe threw, so both cases are logged as a
  // time-out.
  if (channel->value) return std::move(channel->value);
  log_line(fmt::format(
      "[probe] {} 型号探测超过 {} s 未返回（厂商库卡住），放弃本次探测、继续扫描", port,
      std::chrono::duration_cast<std::chrono::seconds>(state.timings().probe_timeout).count()));
  return std::nullopt;
}

// One scan's working state; nothing of it survives the scan.
struct ScanWork {
  ScanWork(shell::AppHandle app, std::shared_ptr<AppState> state, ConnectionKind kind)
      : app(std::move(app)), state(std::move(state)), kind(kind) {}

  shell::AppHandle app;
  std::shared_ptr<AppState> state;
  ConnectionKind kind = ConnectionKind::None;
  std::mutex mutex;  // the Bluetooth found-callback may run on the link's own thread
  // Every change here is followed by an emit of the whole list.
  std::vector<DeviceEntry> rows;
  // Duplicate keys skip a row. Strong MIRO ports use "miro:" plus the name, Bluetooth devices use
  // "ble:" plus the id, and weak candidates and MIDI endpoints share the bare name.
  std::set<std::string> seen;
  // Case-folded strong names; MIDI endpoints whose key matches one get no row of their own.
  std::set<std::string> strong_names;
  // Indices into `rows`, which stay valid because rows are only ever appended.
  std::vector<std::size_t> strong_rows;
  // Every weak candidate, including one whose row already existed.
  std::vector<std::string> weak_ports;

  // The kind is read once at scan start; while a device is connected, MIRO listing, probing and
  // the Bluetooth scan are skipped.
  bool idle() const { return kind == ConnectionKind::None; }
  bool cancelled() const { return state->scan_cancel.load(); }

  // Emits the whole list; the caller holds `mutex`.
  void publish() { emit(app, ev::kDevicesUpdate, records::to_json(rows)); }

  void append(DeviceEntry row) {
    std::lock_guard lock(mutex);
    rows.push_back(std::move(row));
    publish();
  }

  // Changes the first row with this id and does not emit; callers follow it with publish_now. An
  // unknown id changes nothing.
  void set_detail(const std::string& id, const std::string& detail,
                  const char* transport = nullptr) {
    std::lock_guard lock(mutex);
    for (auto& row : rows) {
      if (row.id != id) continue;
      row.detail = detail;
      if (transport) row.transport = transport;
      return;
    }
  }

  void set_row_detail(std::size_t index, const std::string& detail) {
    std::lock_guard lock(mutex);
    rows.at(index).detail = detail;
    publish();
  }

  void publish_now() {
    std::lock_guard lock(mutex);
    publish();
  }

  void list_miro() {
    auto candidates = device::miro_enumerate(state->options.miro);
    if (!candidates) {
      log_line(fmt::format("[miro] 枚举 MIRO 设备失败: {}", candidates.error()));
      return;
    }
    for (const auto& candidate : *candidates) {
      if (candidate.strong) {
        strong_names.insert(port_name_key(candidate.name));
        // A repeated strong name still went into strong_names above, but gets no second row.
        if (!seen.insert("miro:" + candidate.name).second) continue;
        // Recorded before append, so this is the index the new row receives.
        strong_rows.push_back(rows.size());
        append({candidate.name, candidate.name, "miro", "MIRO 设备"});
      } else {
        if (seen.insert(candidate.name).second) {
          append({candidate.name, candidate.name, "midi", kProbingText});
        }
        weak_ports.push_back(candidate.name);
      }
    }
  }

  void list_midi() {
    auto endpoints = device::midi_enumerate(state->options.midi);
    if (!endpoints) {
      log_line(fmt::format("[midi] 枚举 MIDI 设备失败: {}", endpoints.error()));
      return;
    }
    std::vector<std::string> listed;
    for (const auto& e : *endpoints) listed.push_back(fmt::format("{} ({})", e.name, e.direction));
    log_line(fmt::format("[midi] SXEnumDevices 枚举到 {} 个端点: [{}]", endpoints->size(),
                         fmt::join(listed, ", ")));
    for (const auto& endpoint : *endpoints) {
      if (cancelled()) {
        log_line("[scan] 收到取消请求，跳过剩余 MIDI 设备探测");
        return;
      }
      if (strong_names.contains(port_name_key(endpoint.name))) continue;
      if (!seen.insert(endpoint.name).second) continue;
      append({endpoint.name, endpoint.name, "midi", endpoint.direction});
      if (!idle()) continue;
      // The outer optional means the probe answered in time; the inner one means it read a model.
      if (auto model = probe_model_with_timeout(state, endpoint.name); model && *model) {
        set_detail(endpoint.name, model_detail(**model));
        publish_now();
      }
    }
  }

  // The budget is checked only before each port, so the last probe can run past it by up to the
  // probe limit. A port first gets the ULVO model read and, failing that, the MIRO probe. A MIRO
  // model also switches the row's transport to "miro".
  void probe_busy_ports() {
    if (!idle() || weak_ports.empty()) return;
    const auto began = state->clock.now();
    for (const auto& port : weak_ports) {
      if (cancelled() || state->clock.since(began) >= state->timings().busy_port_budget) return;
      if (auto model = probe_model_with_timeout(state, port); model && *model) {
        set_detail(port, model_detail(**model));
      } else {
        // A timed-out MIRO probe counts as no response, which gives the no-model text.
        const auto outcome =
            probe_miro_with_timeout(state, port).value_or(ProbeOutcome::no_response());
        switch (outcome.kind) {
          case ProbeOutcome::Kind::Model:
            set_detail(port, model_detail(outcome.model), "miro");
            break;
          case ProbeOutcome::Kind::PortBusy:
            set_detail(port, kBusyPortText);
            break;
          default:
            set_detail(port, kNoModelText);
        }
      }
      publish_now();
    }
  }

  // Needs no idle check, since strong_rows is filled only by list_miro, which runs only when idle.
  // A port with no response keeps its generic MIRO detail.
  void probe_strong_ports() {
    for (const std::size_t index : strong_rows) {
      if (cancelled()) {
        log_line("[scan] 收到取消请求，跳过剩余 MIRO 型号探测");
        return;
      }
      std::string port;
      {
        std::lock_guard lock(mutex);
        port = rows.at(index).id;
      }
      const auto outcome =
          probe_miro_with_timeout(state, port).value_or(ProbeOutcome::no_response());
      if (outcome.kind == ProbeOutcome::Kind::Model) {
        set_row_detail(index, model_detail(outcome.model));
      } else if (outcome.kind == ProbeOutcome::Kind::PortBusy) {
        set_row_detail(index, kBusyPortText);
      }
    }
  }

  // The Bluetooth link may call back on a thread of its own.
  void ble_upsert_device(const BleFoundDevice& found) {
    std::lock_guard lock(mutex);
    BleScanRows scan{rows, seen, app};
    kuvra::app::ble_upsert_device(scan, found);
  }
};

}  // namespace

// The cancel flag is cleared before the running check, so this clears it even when a scan is
// already under way.
void start_scan(const shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  state->scan_cancel.store(false);
  bool expected = false;
  if (!state->scanning.compare_exchange_strong(expected, true)) return;
  // fetch_add returns the old value, so the first scan gets token 1; 0 stays the empty value of
  // current_scan.
  const std::uint64_t token = state->scan_sequence.fetch_add(1) + 1;
  state->current_scan.store(token);
  asio::post(app.blocking_pool(), [app, state, token] {
    try {
      run_scan_task(app, state, token);
    } catch (...) {
      (void)task_failure_text(std::current_exception());
      // The scan still ends after an exception, so `scanning` does not stay set; this does nothing
      // if the watchdog already ended it.
      finish_scan(app, *state, token);
    }
  });
}

std::string port_name_key(std::string_view port) { return case_fold(port); }

void ble_upsert_device(BleScanRows& scan, const BleFoundDevice& found) {
  const std::string detail = found.rssi ? fmt::format("信号: {}", *found.rssi) : "BLE 设备";
  // Only Bluetooth rows match, so a port row with the same id is left alone.
  const auto row = std::find_if(scan.rows.begin(), scan.rows.end(), [&](const DeviceEntry& r) {
    return r.transport == "ble" && r.id == found.id;
  });
  if (row != scan.rows.end()) {
    // An unchanged signal text emits nothing.
    if (row->detail == detail) return;
    row->detail = detail;
  } else {
    if (!scan.seen_keys.insert("ble:" + found.id).second) return;
    scan.rows.push_back({found.id, found.name, "ble", detail});
  }
  emit(scan.app, ev::kDevicesUpdate, records::to_json(scan.rows));
}

void finish_scan(const shell::AppHandle& app, AppState& state, std::uint64_t token) {
  if (end_scan(state, token)) emit(app, ev::kScanDone, nullptr);
}

void run_scan_task(shell::AppHandle app, std::shared_ptr<AppState> state, std::uint64_t token) {
  // Once the watchdog has answered the page, no wait for the Bluetooth link may keep this thread.
  const auto link_by =
      std::chrono::steady_clock::now() + state->clock.real(state->timings().scan_watchdog);
  state->threads.spawn("scan-watchdog", [app, state, token](std::stop_token stop) {
    scan_watchdog(app, *state, token, stop);
  });
  // `work` lives on this stack, so the Bluetooth callback that captures it by reference is passed
  // only to the ble_scan call below.
  ScanWork work{app, state, current_kind(*state)};
  if (work.idle()) work.list_miro();
  work.list_midi();
  work.probe_busy_ports();
  work.probe_strong_ports();
  if (work.idle()) {
    state->ble_link->ble_scan(
        state->scan_cancel, [&work](const BleFoundDevice& found) { work.ble_upsert_device(found); },
        link_by);
  }
  finish_scan(app, *state, token);
}

std::optional<std::string> probe_port_model(AppState& state, const std::string& port) {
  log_line(fmt::format("[probe] 开始探测 {} 的型号", port));
  const bool bridge = device::is_ch9347_port(port);
  const DeviceLibrary library = bridge ? DeviceLibrary::Ch9347 : DeviceLibrary::Syxpipe;
  // Three attempts with a pause between them. Before each attempt the gate and connection check
  // runs again, so a connect that starts mid-probe ends it with none.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) state.clock.sleep_for(state.timings().model_read_pause);
    if (!probe_may_call(state, library, port)) return std::nullopt;
    auto model = bridge ? probe_bridge_once(state) : probe_midi_once(state, port);
    if (model) {
      log_line(fmt::format("[probe] {} 型号 = {}", port, *model));
      return model;
    }
  }
  log_line(fmt::format("[probe] {} 连续 3 次未读到型号，保留端口类型占位", port));
  return std::nullopt;
}

std::optional<std::optional<std::string>> probe_model_with_timeout(
    const std::shared_ptr<AppState>& state, const std::string& port) {
  return with_timeout<std::optional<std::string>>(
      *state, "probe-midi", port, [state, port] { return probe_port_model(*state, port); });
}

std::optional<ProbeOutcome> probe_miro_with_timeout(const std::shared_ptr<AppState>& state,
                                                    const std::string& port) {
  return with_timeout<ProbeOutcome>(*state, "probe-miro", port, [state, port] {
    // A skipped probe reports no response, just as a silent port does.
    if (!probe_may_call(*state, DeviceLibrary::Qs4410, port)) return ProbeOutcome::no_response();
    device::MiroOptions options = state->options.miro;
    // A zero gate wait, as in probe_options, so a held library is never waited for.
    options.gate_wait = milliseconds(0);
    device::MiroClock& clock =
        state->options.miro_clock ? *state->options.miro_clock : device::system_miro_clock();
    return device::miro_probe_model(port, clock, options);
  });
}

}  // namespace kuvra::app
