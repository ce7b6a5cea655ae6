#include "main/run_app.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/log.hpp"
#include "device/ble/bluez_central.hpp"
#include "device/library_gate.hpp"
#include "device/library_search.hpp"
#include "main/ble_link_port.hpp"
#include "main/commands.hpp"
#include "main/poll.hpp"
#include "main/tasks.hpp"
#include "main/update/update.hpp"
#include "shell/gtk_host.hpp"
#include "shell/shell_config.hpp"
#ifdef KUVRA_PAGE_DRIVER
#include "shell/page_driver.hpp"
#endif

namespace kuvra::app {

namespace {

constexpr size_t kConfigStack = 0x800000;  // 8 MiB

[[noreturn]] void die(const std::string& message) {
  log_line(message);
  std::_Exit(1);
}

// Builds the configuration on a thread of its own with an 8 MiB stack and joins it.
shell::ShellConfig build_config_on_big_stack() {
  struct Job {
    std::optional<shell::ShellConfig> config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        try {
          static_cast<Job*>(data)->config = shell::build_app_context(shell::embedded_page_assets());
        } catch (...) {
          die("[main] building the shell configuration failed");
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) die("[main] building the shell configuration failed");
  return std::move(*job.config);
}

// An install inside its swap is let finish: cut off there it would leave the program's folder
// half old, half new until the next start. Its renames take moments.
void wait_for_install_swap() {
  const auto ended = update::wait_for_swaps(std::chrono::seconds(10), [] {
    log_line("[main] waiting for the update install to finish replacing the program's files");
  });
  if (!ended) return;
  log_line(*ended ? "[main] the update install has replaced the program's files"
                  : "[main] the update install did not finish replacing the program's files in "
                    "10 s; exiting without it");
}

// The close's Disconnects run on the Bluetooth link's own threads: ended before they reach the
// stack, the process would leave its device connected, and a device left connected stops
// advertising, so the next start could not list it. A stack that does not answer holds the end
// only briefly. Last of the exit's waits, so that they had the others' time to finish.
void wait_for_ble_disconnects(AppState& state) {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      state.clock.real(state.timings().exit_disconnect_wait));
  if (!state.ble_link->ble_wait_for_disconnects(limit)) {
    log_line(
        fmt::format("[main] the Bluetooth disconnect did not finish in {} ms; exiting without it",
                    limit.count()));
  }
}

}  // namespace

std::string brand_title(const shell::AppHandle& app) {
  const auto& config = app.config();
  if (!config.windows.empty() && !config.windows.front().title.empty()) {
    return config.windows.front().title;
  }
  return config.identity.product_name;
}

bool has_updater_plugin(const shell::AppHandle& app) {
  return app.has_component(shell::kUpdaterComponent);
}

Result<void> setup_app(shell::AppHandle app) {
  // The device libraries are also looked for under the resource folder; without one the search
  // goes on from the program's own folder.
  if (auto folder = app.resource_dir()) device::set_resource_dir(*folder);
  if (auto window = app.get_window("main")) {
    (void)window->set_title(fmt::format("{} v{}", brand_title(app), app.config().identity.version));
  }
  std::shared_ptr<update::PendingUpdate> pending;
  std::chrono::milliseconds delay = update::kStartupDelay;
  if (auto state = app.state<AppState>()) {
    pending = state->pending_update;
    delay = std::chrono::duration_cast<std::chrono::milliseconds>(
        state->clock.real(state->timings().update_check_delay));
  }
  if (!pending) pending = update::make_pending_update();
  asio::post(app.runtime(), [app, pending, delay] {
    try {
      update::startup_update_check(app, pending, delay);
    } catch (const std::exception& e) {
      log_line(fmt::format("[ulvo-monitor] 更新检查异常: {}", e.what()));
    }
  });
  return {};
}

void on_run_event(shell::AppHandle app, shell::RunEvent event) {
  const auto state = app.state<AppState>();
  switch (event) {
    case shell::RunEvent::ExitRequested:
      log_line("[main] exit requested");
      if (state) {
        stop_polling(*state);
        auto io = lock_io(*state);
        disconnect_all(*state);
      }
      break;
    case shell::RunEvent::PageLost:
      // No screen will show a connection again, and no page loads to close it: it is closed
      // here. Off the main thread, as the close waits for the I/O lock a connect holds.
      log_line("[main] the window left its page: closing every connection");
      if (state) {
        asio::post(app.runtime(), [app, state] {
          try {
            disconnect_device(app, *state);
          } catch (...) {
            (void)task_failure_text(std::current_exception());
          }
        });
      }
      break;
    case shell::RunEvent::Exit: {
      if (state) update::close_updates(*state->pending_update);
      wait_for_install_swap();
      // A scan's probe may still hold a device library's port pair: its JACK clients, left at
      // exit, would stall a synchronous server for seconds each, so it may finish first.
      const auto held = device::hold_all_library_gates(
          state ? std::chrono::duration_cast<std::chrono::milliseconds>(
                      state->clock.real(state->timings().probe_timeout))
                : device::kGateWait);
      device::close_libraries_at_end(held);
      if (state) wait_for_ble_disconnects(*state);
      std::fflush(nullptr);
      if (state && state->options.end_process) return state->options.end_process(0);
      std::_Exit(0);
    }
  }
}

Result<CoreApp> build_core_app(shell::ShellConfig config, std::shared_ptr<shell::WebViewHost> host,
                               CoreOptions options) {
  shell::AppBuilder builder;
  update::UpdaterOptions updater_options;
#ifdef KUVRA_PAGE_DRIVER
  updater_options.http.ca_file = shell::use_test_update_server(config.updater);
#endif
  if (auto updater = update::make_updater_component(config.updater, std::move(updater_options))) {
    builder.add_component(shell::kUpdaterComponent, std::move(updater));
  }
  builder.setup(setup_app);
  auto state = std::make_shared<AppState>(std::move(options));
  builder.manage(state);
  builder.invoke_handler(dispatch_command);
  auto app = builder.build(std::move(config), std::move(host));
  if (!app) return fail(app.error());
  return CoreApp{std::move(*app), std::move(state)};
}

void run_app() {
  update::finish_interrupted_install_at_start();
  shell::ShellConfig config = build_config_on_big_stack();
  // The Bluetooth link with its own runtime, over BlueZ on the system bus.
  device::ble::BleLinkOptions ble_options;
  ble_options.central = std::make_shared<device::ble::BluezCentral>();
  auto link = device::ble::BleLink::create(std::move(ble_options));
  if (!link) die(link.error());
  CoreOptions options;
  options.ble = make_ble_link_port(std::move(*link));
  auto core = build_core_app(std::move(config), shell::make_gtk_host(), std::move(options));
  if (!core) die(fmt::format("[main] start-up failed: {}", core.error()));
  core->app.run(on_run_event);
  std::_Exit(0);
}

}  // namespace kuvra::app
