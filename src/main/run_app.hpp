#pragma once
// Start-up and shutdown of the program around the shell, and the pieces of it that tests build
// over the headless host.
#include <memory>
#include <string>

#include "main/app_state.hpp"
#include "shell/app.hpp"

namespace kuvra::app {

// The program over a host: the update component, the set-up hook, the state as managed state and
// the command dispatcher, built from `config` (the set-up hook has run when this returns).
struct CoreApp {
  shell::App app;
  std::shared_ptr<AppState> state;
};
Result<CoreApp> build_core_app(shell::ShellConfig config, std::shared_ptr<shell::WebViewHost> host,
                               CoreOptions options = {});

// The program's entry after the runtime's own start-up; ends the process.
[[noreturn]] void run_app();

// The set-up hook: runs once on the main thread before the event loop starts.
Result<void> setup_app(shell::AppHandle app);

// The exit handler of the shell's run loop.
void on_run_event(shell::AppHandle app, shell::RunEvent event);

// The title of the configuration's first window, else the product name.
std::string brand_title(const shell::AppHandle& app);
bool has_updater_plugin(const shell::AppHandle& app);

}  // namespace kuvra::app
