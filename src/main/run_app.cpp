#include "main/run_app.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "common/log.hpp"
#include "device/library_search.hpp"
#include "main/demo_commands.hpp"
#include "shell/gtk_host.hpp"
#include "shell/shell_config.hpp"

namespace kuvra::app {

namespace {

constexpr size_t kConfigStack = 0x800000;  // 8 MiB

// Stands in for the self-update facility until it is built: its settings are read from
// config().updater when it runs.
struct UpdateComponent {};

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
        static_cast<Job*>(data)->config = shell::build_app_context(shell::embedded_page_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (created != 0) die("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) die("[main] building the shell configuration failed");
  return std::move(*job.config);
}

}  // namespace

std::string brand_title(const shell::AppHandle& app) {
  const auto& config = app.config();
  if (!config.windows.empty() && !config.windows.front().title.empty()) {
    return config.windows.front().title;
  }
  return config.identity.product_name;
}

Result<void> setup_app(shell::AppHandle app) {
  // The device libraries are also looked for under the resource folder; without one the search
  // goes on from the program's own folder.
  if (auto folder = app.resource_dir()) device::set_resource_dir(*folder);
  if (auto window = app.get_window("main")) {
    (void)window->set_title(fmt::format("{} v{}", brand_title(app), app.config().identity.version));
  }
  return {};
}

void on_run_event(shell::AppHandle, shell::RunEvent event) {
  switch (event) {
    case shell::RunEvent::ExitRequested:
      log_line("[main] exit requested");
      break;
    case shell::RunEvent::Exit:
      std::fflush(nullptr);
      std::_Exit(0);
  }
}

void run_app() {
  shell::AppBuilder builder;
  builder.add_component(shell::kUpdaterComponent, std::make_shared<UpdateComponent>());
  builder.setup(setup_app);
  builder.invoke_handler(dispatch_command);
  shell::ShellConfig config = build_config_on_big_stack();
  auto app = builder.build(std::move(config), shell::make_gtk_host());
  if (!app) die(fmt::format("[main] start-up failed: {}", app.error()));
  app->run(on_run_event);
  std::_Exit(0);
}

}  // namespace kuvra::app
