#include "main/connect.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>

#include "common/log.hpp"
#include "common/utf8_text.hpp"
#include "device/miro/miro_link.hpp"
#include "main/poll.hpp"
#include "main/tasks.hpp"
#include "protocol/ulvo/auth.hpp"

namespace kuvra::app {

namespace ev = records::event;

namespace {

constexpr const char* kOvertakenText = "连接已被新的连接请求取代";
constexpr const char* kLeftPageText = "页面已重新加载，此请求已作废";

// Whether a connect came from a page its window has left; asked once the connect is counted in
// `connect_sequence`. The window's reset comes before the close that follows it (the new page's,
// or the one at the page's loss), which is counted too: a reset this does not see is followed by
// a close that finds this connect under way and ends it like any other.
bool from_a_left_page(const shell::PageLoad& page, const shell::Responder& responder) {
  if (page.current()) return false;
  log_line(fmt::format("[connect] {}", kLeftPageText));
  responder.reject(kLeftPageText);
  return true;
}

// The connection as the page and the commands see it. Written while the I/O lock is held, so a
// disconnect that follows the connect always sees the kind of the links it closes. The realtime
// cache belongs to the connection: a new one starts from the empty record, so no screen shows the
// previous device's values while the new device has not answered yet.
void record(AppState& state, const LinkConnection& connection, std::string device_label) {
  state.kind.set(connection.kind);
  state.device_label.set(std::move(device_label));
  state.protocol_label.set(connection.protocol_label);
  state.realtime_cache.set({});
}

void post_connect(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                  ConnectionKind kind) {
  if (kind == ConnectionKind::Miro) {
    start_miro_init(app, state);
  } else if (kind == ConnectionKind::Ch9347 || kind == ConnectionKind::Midi) {
    auto_sync_time(*state);
    start_polling(app, state);
  }
}

records::Json answer(const LinkConnection& connection) {
  return records::to_json(records::ConnectResult{connection.protocol_label});
}

// A connect ends the scan under way: its wired steps stop at their next look at the flag, the
// Bluetooth link's scan at once, also inside a stack call that never answers.
void cancel_scan(AppState& state) {
  state.scan_cancel.store(true);
  state.ble_link->ble_cancel_scan();
}

bool scan_wait_over(AppState& state, CoreClock::time_point began) {
  return !state.scanning.load() || state.clock.since(began) >= state.timings().scan_cancel_wait;
}

// Waits without holding a thread: one timer step after the other on the runtime.
void after_scan_stopped(shell::AppHandle app, std::shared_ptr<AppState> state,
                        CoreClock::time_point began, shell::Responder responder,
                        std::function<void()> then) {
  if (scan_wait_over(*state, began)) {
    run_guarded(responder, then);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(
      app.runtime(), std::chrono::duration_cast<asio::steady_timer::duration>(
                         state->clock.real(state->timings().connect_wait_step)));
  timer->async_wait([timer, app, state, began, responder, then](const std::error_code&) {
    after_scan_stopped(app, state, began, responder, then);
  });
}

// Ends the Bluetooth connection of `generation` while it is the current one: the kind returns to
// None and the labels empty, so the page's next scan looks for devices again.
bool end_ble_connection(AppState& state, std::uint32_t generation) {
  auto io = lock_io(state);
  if (!is_current_ble_connection(state, generation)) return false;
  state.kind.set(ConnectionKind::None);
  state.protocol_label.set({});
  state.device_label.set({});
  return true;
}

// "ble://init" false belongs to the newest Bluetooth connect alone. A newer connect raises the
// generation under the I/O lock, after its close of every link has waited for this connect: read
// under the same lock, an overtaken connect never ends the newer one's initialisation.
void end_ble_init(const shell::AppHandle& app, AppState& state, std::uint32_t generation) {
  auto io = lock_io(state);
  if (state.connection_generation.load() != generation) return;
  state.ble_initializing.store(false);
  emit(app, ev::kBleInit, false);
}

// Read under the I/O lock, which every disconnect and connect holds while it changes the kind: a
// connection seen current here is one that a later disconnect will close.
bool still_current(AppState& state, std::uint32_t generation) {
  auto io = lock_io(state);
  return is_current_ble_connection(state, generation);
}

BleStreamEnd stream_end_for(const std::shared_ptr<AppState>& state, std::uint32_t generation) {
  return [weak = std::weak_ptr<AppState>(state), generation] {
    if (auto alive = weak.lock()) end_ble_connection(*alive, generation);
  };
}

// A link that throws fails the connect with the failure's text.
Result<BleConnectionId> connect_ble_link(const shell::AppHandle& app,
                                         const std::shared_ptr<AppState>& state,
                                         const std::string& id, std::uint32_t generation) {
  try {
    return state->ble_link->ble_connect(id, std::make_shared<AppEventSink>(app),
                                        stream_end_for(state, generation));
  } catch (...) {
    return fail(task_failure_text(std::current_exception()));
  }
}

void connect_ble(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                 const std::string& id, std::uint64_t sequence, const shell::Responder& responder) {
  std::uint32_t generation = 0;
  {
    // Between the close of every link and the record the kind reads None: the status must still
    // tell a connection that is coming.
    ConnectingScope connecting(*state);
    auto io = lock_io(*state);
    // As for a wired connect: a disconnect or a newer connect counted since has the last word.
    if (state->connect_sequence.load() != sequence) {
      log_line(fmt::format("[connect] {}：{} 未连接", kOvertakenText, id));
      connecting.end();
      return responder.reject(kOvertakenText);
    }
    disconnect_all(*state);
    generation = state->connection_generation.fetch_add(1) + 1;
    record(*state, {ConnectionKind::Ble, kLabelBle, std::nullopt}, id);
    state->connect_error.set({});
  }
  state->ble_initializing.store(true);
  emit(app, ev::kBleInit, true);
  asio::post(app.blocking_pool(), [app, id, state, generation] {
    try {
      ble_background_connect(app, id, state, generation);
    } catch (...) {
      (void)task_failure_text(std::current_exception());
      end_ble_init(app, *state, generation);
    }
  });
  responder.resolve(answer({ConnectionKind::Ble, kLabelBle, std::nullopt}));
}

// Steps 4 to 9 of a connect over the bridge, the tunnel or the MIRO link.
void connect_wired(const shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                   const std::string& id, const std::string& transport, std::uint64_t sequence,
                   const shell::Responder& responder, ConnectingScope& connecting) {
  Result<LinkConnection> connection;
  {
    auto io = lock_io(*state);
    // A disconnect or a newer connect that came in while this one waited has the last word: this
    // one opens nothing, or its device ends connected behind the search screen.
    if (state->connect_sequence.load() != sequence) {
      log_line(fmt::format("[connect] {}：{} 未打开", kOvertakenText, id));
      connecting.end();
      return responder.reject(kOvertakenText);
    }
    const bool ends_a_connection = current_kind(*state) != ConnectionKind::None;
    disconnect_all(*state);
    std::string label = id;
    if (transport == "miro") {
      if (auto opened = device::miro_open(state->miro_link, id); opened) {
        connection = LinkConnection{ConnectionKind::Miro, kLabelMiro, std::nullopt};
      } else {
        connection = fail(fmt::format("MIRO 连接失败: {}", opened.error()));
      }
    } else if (transport == "midi") {
      connection = connect_midi_port(*state, id);
    } else {
      connection = connect_ch9347(*state);
      label.clear();
    }
    if (connection) {
      record(*state, *connection, std::move(label));
    } else if (ends_a_connection) {
      // The monitor screen still shows the connection closed above: it goes back, and the search
      // screen shows why. Sent under the I/O lock, so it never reaches a newer connection's screen.
      state->device_label.set({});
      state->connect_error.set(connection.error());
      emit(app, ev::kDisconnected, nullptr);
    }
  }
  connecting.end();
  if (!connection) return responder.reject(connection.error());
  post_connect(app, state, connection->kind);
  responder.resolve(answer(*connection));
}

}  // namespace

bool is_current_ble_connection(const AppState& state, std::uint32_t generation) {
  return state.connection_generation.load() == generation &&
         current_kind(state) == ConnectionKind::Ble;
}

void connect_device(shell::AppHandle app, std::shared_ptr<AppState> state, std::string id,
                    std::string transport, shell::PageLoad page, shell::Responder responder) {
  const std::uint64_t sequence = state->connect_sequence.fetch_add(1) + 1;
  if (from_a_left_page(page, responder)) return;
  stop_polling(*state);
  if (transport == "ble") return connect_ble(app, state, id, sequence, responder);
  auto connecting = std::make_shared<ConnectingScope>(*state);
  cancel_scan(*state);
  after_scan_stopped(app, state, state->clock.now(), responder,
                     [app, state, id, transport, sequence, responder, connecting] {
                       state->scan_cancel.store(false);
                       connect_wired(app, state, id, transport, sequence, responder, *connecting);
                     });
}

Result<LinkConnection> connect_midi_port(AppState& state, const std::string& port) {
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) state.clock.sleep_for(state.timings().midi_retry_pause);
    if (auto opened = device::midi_open(state.midi_link, port); !opened) {
      error = fmt::format("打开 MIDI 设备失败: {}", opened.error());
      continue;
    }
    if (protocol::ulvo_handshake(state.midi_link)) {
      return LinkConnection{ConnectionKind::Midi, kLabelMidi, std::nullopt};
    }
    (void)device::midi_close(state.midi_link);
    error = "MIDI SysEx 隧道未响应 ULVO 协议";
  }
  if (device::is_ch9347_port(ascii_lower(port)) && device::ch9347_open(state.ch9347_link)) {
    if (protocol::ulvo_handshake(state.ch9347_link)) {
      return LinkConnection{ConnectionKind::Ch9347, kLabelCh9347, std::nullopt};
    }
    (void)device::ch9347_close(state.ch9347_link);
    return fail(fmt::format("{}；CH9347 已打开但未响应 ULVO 协议握手", error));
  }
  return fail(error);
}

Result<LinkConnection> connect_ch9347(AppState& state) {
  if (auto opened = device::ch9347_open(state.ch9347_link); !opened) {
    return fail(fmt::format("{}；CH9347 通道: {}", "串口通道不可用", opened.error()));
  }
  if (protocol::ulvo_handshake(state.ch9347_link)) {
    return LinkConnection{ConnectionKind::Ch9347, kLabelCh9347, std::nullopt};
  }
  (void)device::ch9347_close(state.ch9347_link);
  return fail("未识别到 ULVO 协议设备");
}

Result<LinkConnection> try_each_midi(AppState& state) {
  auto endpoints = device::midi_enumerate(state.options.midi);
  if (!endpoints) return fail(fmt::format("MIDI 枚举失败: {}", endpoints.error()));
  log_line(fmt::format("[midi] try_each_midi 枚举到 {} 个 MIDI 设备", endpoints->size()));
  if (endpoints->empty()) {
    log_line("[midi] 未发现任何 MIDI 设备（SXEnumDevices 返回空），无法尝试 ULVO 握手");
    return fail("未发现 MIDI 设备（WCH 串口芯片已排除）");
  }
  std::vector<std::string> tried;
  std::string error;
  for (const auto& endpoint : *endpoints) {
    if (std::find(tried.begin(), tried.end(), endpoint.name) != tried.end()) continue;
    tried.push_back(endpoint.name);
    if (device::midi_open(state.midi_link, endpoint.name) &&
        protocol::ulvo_handshake(state.midi_link)) {
      return LinkConnection{ConnectionKind::Midi, kLabelMidi, endpoint.name};
    }
    (void)device::midi_close(state.midi_link);
    error = fmt::format("{} 未响应 ULVO 协议", endpoint.name);
    log_line(
        fmt::format("[midi] {} 已枚举但未通过 ULVO 协议握手（打开失败或握手超时）", endpoint.name));
  }
  return fail(
      fmt::format("{}（尝试 {} 个 MIDI 设备：{}）", error, tried.size(), fmt::join(tried, ", ")));
}

void ble_background_connect(shell::AppHandle app, std::string id, std::shared_ptr<AppState> state,
                            std::uint32_t generation) {
  cancel_scan(*state);
  const auto began = state->clock.now();
  while (!scan_wait_over(*state, began)) state->clock.sleep_for(state->timings().ble_wait_step);
  state->scan_cancel.store(false);

  if (is_current_ble_connection(*state, generation)) {
    auto connected = connect_ble_link(app, state, id, generation);
    if (!connected) {
      log_line(fmt::format("[ble] 后台连接失败: {}", connected.error()));
      end_ble_init(app, *state, generation);
      if (end_ble_connection(*state, generation)) {
        state->connect_error.set(fmt::format("BLE 连接失败: {}", connected.error()));
        emit(app, ev::kDisconnected, nullptr);
      }
      return;
    }
    // Overtaken meanwhile: only the connection just made is dropped, never a newer one. The drop
    // waits for the link, which a newer connect may hold for long: not under the I/O lock.
    if (!still_current(*state, generation)) state->ble_link->ble_drop_connection(*connected);
  }
  end_ble_init(app, *state, generation);
}

namespace {

struct TryAll {
  shell::AppHandle app;
  std::shared_ptr<AppState> state;
  shell::Responder responder;
  std::shared_ptr<ConnectingScope> connecting;
  std::uint64_t sequence = 0;
  std::string ch9347_error, midi_error, miro_error;

  // The run's tasks hold it past its answer: the connect counts as under way until then only.
  void finish(const LinkConnection& connection) {
    post_connect(app, state, connection.kind);
    connecting->end();
    responder.resolve(answer(connection));
  }
  void reject(const std::string& text) {
    connecting->end();
    responder.reject(text);
  }

  // The CH9347 and MIDI steps, under the I/O lock from the close of every link. A connect that
  // came in while this run waited for the lock has the last word: the steps close and open
  // nothing, and the MIRO step, which looks again, answers that this run was replaced.
  std::optional<LinkConnection> wired_steps() {
    auto io = lock_io(*state);
    if (state->connect_sequence.load() != sequence) return std::nullopt;
    disconnect_all(*state);
    if (auto opened = device::ch9347_open(state->ch9347_link); opened) {
      if (protocol::ulvo_handshake(state->ch9347_link)) {
        LinkConnection connection{ConnectionKind::Ch9347, kLabelCh9347, std::nullopt};
        record(*state, connection, {});
        return connection;
      }
      log_line("[connect] CH9347 已打开但握手失败，回退 MIDI");
      (void)device::ch9347_close(state->ch9347_link);
      ch9347_error = "CH9347 已打开但未响应 ULVO 协议握手";
    } else {
      ch9347_error = fmt::format("CH9347 打开失败({})", opened.error());
    }
    log_line(fmt::format("[connect] CH9347 官方库连接失败: {}", ch9347_error));
    auto midi = try_each_midi(*state);
    if (!midi) {
      midi_error = midi.error();
      return std::nullopt;
    }
    record(*state, *midi, midi->port_name.value_or(""));
    return *midi;
  }

  // The MIRO step. It opens the link like the others, so it holds the I/O lock too: a connect
  // that began meanwhile is never overwritten by it.
  Result<LinkConnection> miro_step() {
    auto io = lock_io(*state);
    if (state->connect_sequence.load() != sequence) return fail(kOvertakenText);
    auto port = device::miro_connect_first(state->miro_link);
    if (!port) {
      miro_error = port.error();
      return fail(port.error());
    }
    LinkConnection connection{ConnectionKind::Miro, kLabelMiro, *port};
    record(*state, connection, *port);
    return connection;
  }

  void ble_done(const Result<BleConnectionId>& connected) {
    if (!connected) {
      // A newer connect or a disconnect cancelled the step: the page hears that, not the link's
      // cancel text joined to the other steps' failures.
      if (state->connect_sequence.load() != sequence) return reject(kOvertakenText);
      return reject(
          fmt::format("{}；{}；{}；{}", ch9347_error, midi_error, miro_error, connected.error()));
    }
    LinkConnection connection{ConnectionKind::Ble, kLabelBle, std::nullopt};
    bool current = false;
    {
      auto io = lock_io(*state);
      current = state->connect_sequence.load() == sequence;
      if (current) record(*state, connection, {});
    }
    if (!current) {
      // A newer connect or a disconnect came in meanwhile: drop only the connection made here,
      // outside the I/O lock (the drop waits for the link).
      state->ble_link->ble_drop_connection(*connected);
      return reject(kOvertakenText);
    }
    finish(connection);
  }
};

Result<BleConnectionId> ble_connect_task(const shell::AppHandle& app,
                                         const std::shared_ptr<AppState>& state) {
  const std::uint32_t generation = state->connection_generation.load();
  return state->ble_link->ble_connect_first(std::make_shared<AppEventSink>(app),
                                            stream_end_for(state, generation));
}

}  // namespace

void try_connect_all(shell::AppHandle app, std::shared_ptr<AppState> state, shell::PageLoad page,
                     shell::Responder responder) {
  const std::uint64_t sequence = state->connect_sequence.fetch_add(1) + 1;
  if (from_a_left_page(page, responder)) return;
  auto run = std::make_shared<TryAll>(app, state, responder,
                                      std::make_shared<ConnectingScope>(*state), sequence);
  stop_polling(*state);
  if (auto wired = run->wired_steps()) return run->finish(*wired);
  auto miro = run->miro_step();
  if (miro) return run->finish(*miro);
  if (miro.error() == kOvertakenText) return run->reject(kOvertakenText);
  asio::post(app.blocking_pool(), [run] {
    Result<BleConnectionId> connected;
    try {
      connected = ble_connect_task(run->app, run->state);
    } catch (const std::exception& e) {
      return run->reject(fmt::format("BLE 连接任务异常: {}", e.what()));
    } catch (...) {
      return run->reject("BLE 连接任务异常: unknown");
    }
    asio::post(run->app.runtime(), [run, connected] {
      run_guarded(run->responder, [&] { run->ble_done(connected); });
    });
  });
}

}  // namespace kuvra::app
