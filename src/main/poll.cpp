/*
 * Runs the connection's poll loop on its own thread, and the steps that follow a connect.
 * start_polling spawns a loop and stops any earlier one, while stop_polling clears the shared
 * flag, stops the thread and waits a grace period. Each pass reads the realtime record under the
 * I/O lock, caches and emits it, and reads device info and alarms on their own periods; after
 * enough consecutive failures it closes the links. After a connect, ULVO devices get their clock
 * set, and the MIRO initialisation syncs time, starts polling, then reads alarm records while
 * `miro_busy` pauses the loop.
 */
#include "main/poll.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "device/miro/miro_readers.hpp"
#include "main/readers.hpp"
#include "main/tasks.hpp"
#include "protocol/ulvo/queries.hpp"
#include "records/conversions.hpp"

namespace kuvra::app {

namespace ev = records::event;
using records::to_json;

void start_polling(const shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  state->polling.store(true);
  auto stop = state->threads.spawn(
      "poll", [app, state](std::stop_token token) { poll_loop(app, state, token); });
  std::optional<std::stop_source> previous;
  {
    std::lock_guard lock(state->poll_thread_mutex);
    // Swapped under poll_thread_mutex, so a concurrent stop_polling takes either the old handle or
    // the new one, never neither.
    previous = std::exchange(state->poll_thread, std::move(stop));
  }
  // The previous loop ends at its next step, so a quick reconnect never leaves two loops.
  if (previous) previous->request_stop();
}

void stop_polling(AppState& state) {
  const bool was_polling = state.polling.exchange(false);
  // Cleared so that the next loop does not start out parked in its busy wait.
  state.miro_busy.exchange(false);
  std::lock_guard lock(state.poll_thread_mutex);
  auto handle = std::exchange(state.poll_thread, std::nullopt);
  if (handle) handle->request_stop();
  // The grace wait happens only when a loop was marked running, so a second stop_polling returns
  // at once; it holds poll_thread_mutex, so a start_polling meanwhile waits too.
  if (handle && was_polling) state.clock.sleep_for(state.timings().stop_polling_grace);
}

namespace {

struct PollPass {
  const shell::AppHandle& app;
  AppState& state;
  const std::stop_token& stop;

  // stop_polling clears the flag for every loop, while a newer start_polling stops only the
  // replaced loop through its token; either one ends this loop.
  bool live() const { return state.polling.load() && !stop.stop_requested(); }

  // The record is stored while the I/O lock is still held, and only by a loop not yet stopped: a
  // connect that stopped this loop empties the cache for its own connection under the same lock.
  Result<records::RealtimeData> read_realtime() {
    auto io = lock_io(state);
    auto raw = current_kind(state) == ConnectionKind::Miro
                   ? device::miro_read_status(state.miro_link)
                   : read_realtime_for_kind(state);
    if (!raw) return fail(raw.error());
    records::RealtimeData data = records::realtime_from_raw(std::move(*raw));
    if (!stop.stop_requested()) state.realtime_cache.set(data);
    return data;
  }

  // The third failure in a row: the connection is over, unless this loop has been replaced.
  void give_up() {
    {
      auto io = lock_io(state);
      // A replaced loop closes nothing: the links may already belong to a newer connection.
      if (stop.stop_requested()) return;
      disconnect_all(state);
    }
    state.device_label.set({});
    emit(app, ev::kDisconnected, nullptr);
  }

  void read_device_info() {
    Result<std::vector<protocol::DataItem>> rows;
    {
      auto io = lock_io(state);
      if (current_kind(state) == ConnectionKind::Miro) {
        rows = device::miro_read_device_info(state.miro_link);
      } else {
        rows = read_device_info_for_kind(state);
      }
    }
    if (rows) emit(app, ev::kDeviceInfoUpdate, to_json(*rows));
  }

  void refresh_alarms() {
    // Only a MIRO link that reports a pending exception read is refreshed; other kinds do nothing
    // here.
    if (current_kind(state) != ConnectionKind::Miro ||
        !device::miro_needs_exception_read(state.miro_link)) {
      return;
    }
    Result<std::vector<protocol::AlarmItem>> alarms;
    {
      auto io = lock_io(state);
      if (auto read = device::miro_read_exceptions(state.miro_link); !read) {
        io.unlock();
        log_line(fmt::format("[miro] 异常记录补偿读取失败: {}", read.error()));
        return;
      }
      alarms = device::miro_alarms(state.miro_link);
    }
    if (alarms) emit(app, ev::kAlarmsUpdate, to_json(records::to_alarm_items(std::move(*alarms))));
  }
};

}  // namespace

void poll_loop(shell::AppHandle app, std::shared_ptr<AppState> state, std::stop_token stop) {
  CoreClock& clock = state->clock;
  const CoreTimings& t = state->timings();
  PollPass pass{app, *state, stop};
  std::uint32_t failures = 0;
  // Set 3 s back so the first device-info read comes early: with a 5 s period it happens about 2 s
  // after the loop starts.
  auto last_info = clock.now() - std::chrono::seconds(3);
  auto last_alarms = clock.now();
  while (pass.live()) {
    // While the MIRO initialisation reads alarm records, the loop only waits, leaving the link to
    // it.
    if (state->miro_busy.load()) {
      clock.sleep_for(t.poll_busy_step, stop);
      continue;
    }
    auto data = pass.read_realtime();
    if (!data) {
      ++failures;
      // With POLL_MAX_FAILURES of 3, failures one and two wait poll_retry and try again, and the
      // third gives up.
      emit(app, ev::kPollError, data.error());
      if (!pass.live()) return;
      if (failures < POLL_MAX_FAILURES) {
        clock.sleep_for(t.poll_retry, stop);
        continue;
      }
      pass.give_up();
      return;
    }
    // Reset on success, so only failures in a row count toward giving up.
    failures = 0;
    // A loop stopped during the read emits nothing, so no old connection's record reaches the
    // page.
    if (stop.stop_requested()) return;
    emit(app, ev::kRealtimeUpdate, to_json(*data));

    if (clock.since(last_info) >= t.device_info_period) {
      last_info = clock.now();
      pass.read_device_info();
    }
    if (clock.since(last_alarms) >= t.alarm_refresh) {
      last_alarms = clock.now();
      pass.refresh_alarms();
    }
    clock.sleep_for(t.poll_period, stop);
  }
}

// Negative times give 0; otherwise only the low 32 bits are kept, so 4294967301 s becomes 5.
std::uint32_t device_seconds(std::chrono::system_clock::time_point wall) {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  if (seconds < 0) return 0;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds) & 0xFFFFFFFFu);
}

void auto_sync_time(AppState& state) {
  const std::uint32_t now = device_seconds(state.clock.wall_now());
  auto io = lock_io(state);
  // A kind with no ULVO link is logged the same way as a failed set.
  auto link = ulvo_link_for(state, current_kind(state));
  Result<void> done = link ? protocol::set_timestamp(**link, now) : fail(link.error());
  if (!done) log_line(fmt::format("[ts] 连接后自动对时失败: {}", done.error()));
}

void start_miro_init(const shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  state->miro_initializing.store(true);
  // The new generation lets an older initialisation see that it was overtaken and leave the flag
  // and event to this one.
  const std::uint32_t generation = state->miro_generation.fetch_add(1) + 1;
  emit(app, ev::kMiroInit, true);
  const auto started =
      state->threads.spawn("miro-init", [app, state, generation](std::stop_token stop) {
        miro_post_connect_init(app, state, generation, stop);
      });
  // If no thread was started, the flag is undone here, unless a newer initialisation already
  // began.
  if (!started && state->miro_generation.load() == generation) {
    state->miro_initializing.store(false);
    emit(app, ev::kMiroInit, false);
  }
}

void miro_post_connect_init(shell::AppHandle app, std::shared_ptr<AppState> state,
                            std::uint32_t generation, std::stop_token stop) {
  const auto newest = [&] { return state->miro_generation.load() == generation; };
  if (is_miro_connected(*state) && newest()) {
    {
      auto io = lock_io(*state);
      (void)device::miro_sync_time(state->miro_link);
    }
    start_polling(app, state);
    // The sleep returns false when stopped; the alarm reads are then skipped, but the flag still
    // ends below when this is the newest initialisation.
    if (state->clock.sleep_for(state->timings().miro_init_wait, stop) &&
        is_miro_connected(*state) && newest()) {
      state->miro_busy.store(true);
      miro_read_alarms_after_connect(*state, app, stop);
      state->miro_busy.store(false);
    }
  }
  if (newest()) {
    state->miro_initializing.store(false);
    emit(app, ev::kMiroInit, false);
  }
}

void miro_read_alarms_after_connect(AppState& state, const shell::AppHandle& app,
                                    const std::stop_token& stop) {
  CoreClock& clock = state.clock;
  const auto start = clock.now();
  std::size_t previous = 0;
  int unchanged = 0;
  for (;;) {
    std::size_t count = 0;
    {
      auto io = lock_io(state);
      // The lock is released between the count read and the alarm fetch, so other I/O-lock holders
      // can run between them.
      auto read = device::miro_read_exceptions(state.miro_link);
      if (!read) {
        io.unlock();
        log_line(fmt::format("[miro] 连接后读取异常记录失败: {}", read.error()));
        return;
      }
      count = *read;
    }
    log_line(fmt::format("[miro] 连接后读取异常记录：{} 条", count));
    Result<std::vector<protocol::AlarmItem>> alarms;
    {
      auto io = lock_io(state);
      alarms = device::miro_alarms(state.miro_link);
    }
    if (alarms) emit(app, ev::kAlarmsUpdate, to_json(records::to_alarm_items(std::move(*alarms))));
    // Reads stop once the count repeats twice: counts 5, 5, 5 end on the third pass, and 0, 0 end
    // on the second, since `previous` starts at 0.
    unchanged = count == previous ? unchanged + 1 : 0;
    if (unchanged >= 2 || state.miro_link.read_budget.load() == 0 ||
        clock.since(start) >= state.timings().miro_alarm_limit) {
      return;
    }
    // A stop during the pause ends the reads at once.
    if (!clock.sleep_for(state.timings().miro_alarm_pass_pause, stop)) return;
    previous = count;
  }
}

}  // namespace kuvra::app
