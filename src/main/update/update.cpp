#include "main/update/update.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/log.hpp"
#include "records/events.hpp"
#include "records/records.hpp"

namespace kuvra::app::update {

class PendingUpdate {
 public:
  struct Pair {
    UpdateRecord update;
    Bytes package;
  };

  void store(Pair pair) {
    std::lock_guard lock(mutex_);
    slot_ = std::move(pair);
  }
  std::optional<Pair> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(slot_, std::nullopt);
  }

  // One install at a time: a second one would swap files under the first and restart twice.
  bool begin_install() { return !installing_.exchange(true); }
  void end_install() { installing_ = false; }

  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::mutex mutex_;
  std::optional<Pair> slot_;
  std::atomic<bool> installing_{false};
  std::atomic<bool> closed_{false};
};

namespace {

// The updater, or none when no component is registered (a build without an update endpoint).
std::shared_ptr<UpdaterComponent> updater_component(const shell::AppHandle& app) {
  if (!app.has_component(shell::kUpdaterComponent)) return nullptr;
  return app.component<UpdaterComponent>(shell::kUpdaterComponent);
}

ProgressHandler progress_events(const shell::AppHandle& app) {
  return [app](std::uint64_t chunk, std::optional<std::uint64_t> total) {
    (void)app.emit(records::event::kUpdateProgress,
                   records::to_json(records::UpdateProgress{chunk, total}));
  };
}

// Steps 1 to 3 of an install without a pending package: check and download, events for the
// progress only, nothing stored.
Result<Bytes> check_and_download_for_install(const Updater& updater, const shell::AppHandle& app) {
  auto found = updater.check();
  if (!found) return fail(found.error());
  if (!*found) return fail("已是最新版本");
  return updater.download(**found, progress_events(app));
}

Result<void> install_and_restart(const shell::AppHandle& app, PendingUpdate& pending) {
  auto taken = pending.take();  // the slot is empty from here on, whatever follows
  const auto component = updater_component(app);
  if (!component) return fail("本程序没有更新组件");
  auto updater = Updater::create(*component, app);
  if (!updater) return fail(updater.error());
  Bytes package;
  if (taken) {
    package = std::move(taken->package);
  } else {
    auto downloaded = check_and_download_for_install(*updater, app);
    if (!downloaded) return fail(downloaded.error());
    package = std::move(*downloaded);
  }
  if (auto installed = updater->install(package); !installed) return fail(installed.error());
  // The window was closed while the files were replaced: the program ends, and starts as the new
  // version next time, not again behind the user's back.
  if (pending.closed()) return fail("更新已安装，本程序正在退出，下次启动即为新版本");
  if (auto restarted = updater->restart(); !restarted) {
    return fail(fmt::format("更新已安装，但无法重新启动本程序: {}", restarted.error()));
  }
  return {};
}

}  // namespace

std::shared_ptr<PendingUpdate> make_pending_update() { return std::make_shared<PendingUpdate>(); }

void close_updates(PendingUpdate& pending) { pending.close(); }

std::shared_ptr<void> make_updater_component(const shell::UpdaterSettings& settings) {
  return make_updater_component(settings, {});
}

std::shared_ptr<void> make_updater_component(const shell::UpdaterSettings& settings,
                                             UpdaterOptions options) {
  if (settings.endpoints.empty() || settings.endpoints.front().empty()) return nullptr;
  return std::make_shared<UpdaterComponent>(UpdaterComponent{settings, std::move(options)});
}

void report_update_error(const shell::AppHandle& app, std::string_view text) {
  log_line(fmt::format("[ulvo-monitor] 检查更新失败: {}", text));
  (void)app.emit(records::event::kUpdateError, records::Json(std::string(text)));
}

void check_and_download_update(shell::AppHandle app, PendingUpdate& pending) {
  try {
    const auto component = updater_component(app);
    if (!component) return;
    auto updater = Updater::create(*component, app);
    if (!updater) return report_update_error(app, updater.error());
    auto found = updater->check();
    if (!found) return report_update_error(app, found.error());
    if (!*found) return;
    UpdateRecord& update = **found;
    (void)app.emit(records::event::kUpdateAvailable,
                   records::to_json(records::UpdateInfo{update.version_text, update.notes}));
    auto package = updater->download(update, progress_events(app));
    if (!package) return report_update_error(app, package.error());
    const std::string version = update.version_text;
    pending.store({std::move(update), std::move(*package)});
    (void)app.emit(records::event::kUpdateReady, records::update_ready_json(version));
  } catch (const std::exception& error) {
    report_update_error(app, error.what());
  }
}

void finish_interrupted_install_at_start() {
#if defined(__linux__)
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  struct stat running {};
  if (error || ::stat("/proc/self/exe", &running) != 0) return;
  auto finished = finish_interrupted_install(program.parent_path());
  if (!finished) {
    // One line, whatever the folder's name holds.
    std::string text = finished.error();
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return log_line(fmt::format("[update] {}", text));
  }
  if (!*finished) return;
  log_line("[update] 上次被中断的更新安装已完成");
  struct stat now {};
  if (::stat(program.c_str(), &now) == 0 && now.st_dev == running.st_dev &&
      now.st_ino == running.st_ino) {
    return;
  }
  // This process runs the old program, whose files are gone: the new one takes over.
  auto started = shell::exec_program(program);
  log_line(fmt::format("[update] 无法启动新版本: {}", started.error()));
#endif
}

void startup_update_check(shell::AppHandle app, std::shared_ptr<PendingUpdate> pending) {
  startup_update_check(std::move(app), std::move(pending), kStartupDelay);
}

void startup_update_check(shell::AppHandle app, std::shared_ptr<PendingUpdate> pending,
                          std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(app.runtime(), delay);
  timer->async_wait([timer, app, pending](const std::error_code& error) {
    if (error) return;
    // The transfers block, so they run on the blocking pool, never on a runtime thread.
    asio::post(app.blocking_pool(), [app, pending] { check_and_download_update(app, *pending); });
  });
}

void check_update_cmd(shell::Invocation& call, std::shared_ptr<PendingUpdate> pending) {
  asio::post(call.app.blocking_pool(), [app = call.app, responder = call.responder, pending] {
    check_and_download_update(app, *pending);
    responder.resolve(nullptr);
  });
}

void install_update(shell::Invocation& call, std::shared_ptr<PendingUpdate> pending) {
  asio::post(call.app.blocking_pool(), [app = call.app, responder = call.responder, pending] {
    if (!pending->begin_install()) return responder.reject("正在安装更新，请稍候");
    Result<void> done;
    {
      // Ended however the install ends, and before the answer, so that the page may try again at
      // once and is never turned away for good.
      struct Ending {
        PendingUpdate& pending;
        ~Ending() { pending.end_install(); }
      } ending{*pending};
      try {
        done = install_and_restart(app, *pending);
      } catch (const std::exception& error) {
        done = fail(error.what());
      }
    }
    // Success gives no answer: the program has started anew (or is about to).
    if (!done) responder.reject(done.error());
  });
}

}  // namespace kuvra::app::update
