#pragma once
// Start-up and shutdown of the program around the shell.
#include "shell/app.hpp"

namespace kuvra::app {

// The program's entry after the runtime's own start-up; ends the process.
[[noreturn]] void run_app();

// The set-up hook: runs once on the main thread before the event loop starts.
Result<void> setup_app(shell::AppHandle app);

// The exit handler of the shell's run loop.
void on_run_event(shell::AppHandle app, shell::RunEvent event);

// The title of the configuration's first window, else the product name.
std::string brand_title(const shell::AppHandle& app);

}  // namespace kuvra::app
