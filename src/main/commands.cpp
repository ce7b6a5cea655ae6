/*
 * Maps named shell commands onto the core's operations. `dispatch_command` matches the name.
 * `run_now` runs a body on the calling thread and resolves or rejects the responder with its
 * value. `run_task` copies the invocation into a task on the shell runtime for connects and
 * updates, which answer through the responder themselves. The readers dispatch on the current
 * kind: MIRO is read live under the I/O lock, Bluetooth from the link's caches, and the wired
 * kinds through the per-kind readers under the same lock.
 */
#include "main/commands.hpp"

#include "common/utf8_text.hpp"
#include "device/miro/miro_readers.hpp"
#include "main/connect.hpp"
#include "main/poll.hpp"
#include "main/readers.hpp"
#include "main/run_app.hpp"
#include "main/scan.hpp"
#include "main/tasks.hpp"
#include "records/conversions.hpp"

namespace kuvra::app {

namespace ev = records::event;
using records::Json;
using records::to_json;

void disconnect_device(const shell::AppHandle& app, AppState& state) {
  // A wired connect still waiting for the I/O lock, or a try-all still in its MIRO or Bluetooth
  // step, must not open or record its device after this.
  state.connect_sequence.fetch_add(1);
  stop_polling(state);
  auto io = lock_io(state);
  disconnect_all(state);
  state.device_label.set({});
  // `disconnect_all` has already set the kind to None, so a status asked on this event reads as
  // disconnected unless a connect is under way.
  emit(app, ev::kDisconnected, nullptr);
}

records::StatusInfo get_status(const AppState& state) {
  records::StatusInfo status;
  // A connect under way or just made is not a lost connection: the monitor screen, which asks
  // once it has subscribed, must not go back while a second click's connect replaces the first.
  status.connected = connection_open_or_coming(state);
  status.protocol = state.protocol_label.get();
  status.device_name = state.device_label.get();
  return status;
}

records::RealtimeData get_realtime(AppState& state) {
  switch (current_kind(state)) {
    case ConnectionKind::Miro: {
      auto io = lock_io(state);
      // A failed MIRO read answers the last cached realtime data, not an error.
      if (auto raw = device::miro_read_status(state.miro_link)) {
        return records::realtime_from_raw(std::move(*raw));
      }
      return state.realtime_cache.get();
    }
    case ConnectionKind::Ble:
      return state.ble_link->ble_cached_realtime();
    default:
      return state.realtime_cache.get();
  }
}

Result<std::vector<records::DataItem>> get_device_info(AppState& state) {
  switch (current_kind(state)) {
    case ConnectionKind::Miro: {
      auto io = lock_io(state);
      return device::miro_read_device_info(state.miro_link);
    }
    case ConnectionKind::Ble:
      return state.ble_link->ble_cached_device_info();
    default: {
      auto io = lock_io(state);
      // Wired kinds and None land here; the per-kind reader chooses by the current kind under the
      // lock.
      return read_device_info_for_kind(state);
    }
  }
}

Result<std::vector<records::AlarmItem>> get_alarms(AppState& state) {
  Result<std::vector<records::AlarmItem>> alarms;
  switch (current_kind(state)) {
    case ConnectionKind::Miro: {
      auto io = lock_io(state);
      alarms = device::miro_alarms(state.miro_link);
      break;
    }
    case ConnectionKind::Ble:
      // Bluetooth caches already hold alarm items, so this skips the conversion below.
      return state.ble_link->ble_cached_alarms();
    default: {
      auto io = lock_io(state);
      alarms = read_alarms_for_kind(state);
    }
  }
  // Errors pass through unchanged; only raw alarms read over a wire or from MIRO are converted.
  if (!alarms) return alarms;
  return records::to_alarm_items(std::move(*alarms));
}

// Example: "Abc Pro" gives "Abc", "Abc Pro" and "Pro"; a title with no space gives the title twice
// and an empty rest.
records::BrandInfo brand_info(std::string_view title) {
  const auto space = title.find(' ');
  if (space == std::string_view::npos) return {std::string(title), std::string(title), {}};
  return {std::string(title.substr(0, space)), std::string(title),
          std::string(trim_white_space(title.substr(space + 1)))};
}

// `take` empties the stored error, so each error is answered once and later calls answer an empty
// string.
std::string take_connect_error(AppState& state) { return state.connect_error.take(); }

namespace {

std::shared_ptr<AppState> state_of(const shell::Invocation& call) {
  return call.app.state<AppState>();
}

template <typename T>
Json answer_json(const T& value) {
  // Json, bool and string values build Json directly; record types go through `to_json`.
  if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, bool> ||
                std::is_same_v<T, std::string>) {
    return Json(value);
  } else {
    return to_json(value);
  }
}

// A command that runs to completion on the calling thread. `Body` takes the call and the state
// and answers a value or a Result.
template <typename Body>
void run_now(shell::Invocation& call, Body body) {
  run_guarded(call.responder, [&] {
    auto state = state_of(call);
    // A missing application state is rejected as an argument error on the key "state".
    if (!state) {
      return call.responder.reject(
          shell::argument_error(call.command, "state", "missing required key"));
    }
    auto value = body(call, *state);
    // Result-like values (those with `has_value` and `error`) reject on error; plain values are
    // always resolved.
    if constexpr (requires {
                    value.has_value();
                    value.error();
                  }) {
      if (!value) return call.responder.reject(value.error());
      call.responder.resolve(answer_json(*value));
    } else {
      call.responder.resolve(answer_json(value));
    }
  });
}

// A command that runs as a task on the shell's async runtime.
template <typename Body>
void run_task(shell::Invocation& call, Body body) {
  // The invocation is copied into the task, which can run after this call returns; the body is
  // captured by value for the same reason.
  shell::Invocation copy = call;
  spawn_task(call.app.runtime(), call.responder, [copy = std::move(copy), body]() mutable {
    auto state = state_of(copy);
    if (!state) {
      return copy.responder.reject(
          shell::argument_error(copy.command, "state", "missing required key"));
    }
    // The body gets the shared pointer, so the state stays alive for as long as the task runs.
    body(copy, state);
  });
}

void connect_device_cmd(shell::Invocation& call, const std::shared_ptr<AppState>& state) {
  // The arguments are read in order; the first missing one rejects the call before any connect
  // begins.
  auto id = shell::take_arg<std::string>(call, "id");
  if (!id) return call.responder.reject(id.error());
  auto transport = shell::take_arg<std::string>(call, "transport");
  if (!transport) return call.responder.reject(transport.error());
  connect_device(call.app, state, *id, *transport, call.page, call.responder);
}

}  // namespace

bool dispatch_command(shell::Invocation& call) {
  const std::string& name = call.command;
  if (name == "start_scan") {
    run_now(call, [](shell::Invocation& c, AppState&) {
      start_scan(c.app, state_of(c));
      return Json(nullptr);
    });
  } else if (name == "connect_device") {
    // The connect receives the responder and answers by itself, so the task body resolves nothing.
    run_task(call, connect_device_cmd);
  } else if (name == "try_connect_all") {
    run_task(call, [](shell::Invocation& c, const std::shared_ptr<AppState>& s) {
      try_connect_all(c.app, s, c.page, c.responder);
    });
  } else if (name == "disconnect_device") {
    run_now(call, [](shell::Invocation& c, AppState& s) {
      disconnect_device(c.app, s);
      return Json(nullptr);
    });
  } else if (name == "get_status") {
    run_now(call, [](shell::Invocation&, AppState& s) { return get_status(s); });
  } else if (name == "get_realtime") {
    run_now(call, [](shell::Invocation&, AppState& s) { return get_realtime(s); });
  } else if (name == "get_device_info") {
    run_now(call, [](shell::Invocation&, AppState& s) {
      auto rows = get_device_info(s);
      // The rows are turned into Json here so that `run_now` answers one Result type.
      return rows ? Result<Json>(to_json(*rows)) : Result<Json>(fail(rows.error()));
    });
  } else if (name == "get_alarms") {
    run_now(call, [](shell::Invocation&, AppState& s) {
      auto alarms = get_alarms(s);
      return alarms ? Result<Json>(to_json(*alarms)) : Result<Json>(fail(alarms.error()));
    });
  } else if (name == "get_miro_init_state") {
    // The flag is read atomically, without the I/O lock.
    run_now(call, [](shell::Invocation&, AppState& s) { return s.miro_initializing.load(); });
  } else if (name == "get_ble_init_state") {
    run_now(call, [](shell::Invocation&, AppState& s) { return s.ble_initializing.load(); });
  } else if (name == "get_brand") {
    // Needs no application state, so it skips `run_now`'s state check.
    run_guarded(call.responder,
                [&] { call.responder.resolve(to_json(brand_info(brand_title(call.app)))); });
  } else if (name == "take_connect_error") {
    run_now(call, [](shell::Invocation&, AppState& s) { return take_connect_error(s); });
  } else if (name == "check_update_cmd") {
    run_task(call, [](shell::Invocation& c, const std::shared_ptr<AppState>& s) {
      update::check_update_cmd(c, s->pending_update);
    });
  } else if (name == "install_update") {
    run_task(call, [](shell::Invocation& c, const std::shared_ptr<AppState>& s) {
      update::install_update(c, s->pending_update);
    });
  } else {
    // Unknown names are left unanswered here and reported as not handled.
    return false;
  }
  return true;
}

}  // namespace kuvra::app
