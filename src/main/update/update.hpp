#pragma once
// The program's side of the self-update facility: the start-up check, the check-and-download
// routine with its events, the pending update and the two page commands.
#include <chrono>
#include <memory>
#include <string_view>

#include "main/update/updater.hpp"
#include "shell/app.hpp"

namespace kuvra::app::update {

// The downloaded package waiting for install, with its update record; the core's state holds one.
class PendingUpdate;
std::shared_ptr<PendingUpdate> make_pending_update();
// The window has closed: an install that ends from now on does not start the program again.
void close_updates(PendingUpdate& pending);

// The component registered with the shell under "updater"; null when this build has no update
// endpoint, so that nothing is registered and every check is a silent no-op.
std::shared_ptr<void> make_updater_component(const shell::UpdaterSettings& settings);
// The same with options set apart from the compiled settings (CA file, install folder, ...).
std::shared_ptr<void> make_updater_component(const shell::UpdaterSettings& settings,
                                             UpdaterOptions options);

inline constexpr std::chrono::seconds kStartupDelay{5};

// The first thing the program does: an install cut off inside its swap is finished and what
// interrupted installs left is removed, before anything else runs from the program's folder
// (after another copy's install there has ended, within a bound). What it could not account for
// is left as it is and told in one line.
// When the file at the program's path is then no longer the one running, the program starts anew
// from it.
void finish_interrupted_install_at_start();

// Started by the set-up hook on the shell's runtime: waits 5 s, then checks and downloads.
void startup_update_check(shell::AppHandle app, std::shared_ptr<PendingUpdate> pending);
void startup_update_check(shell::AppHandle app, std::shared_ptr<PendingUpdate> pending,
                          std::chrono::milliseconds delay);

// Reports every outcome through events and the diagnostic line. Runs the transfers on the calling
// thread, so it is called from the shell's blocking pool, never from a runtime thread.
void check_and_download_update(shell::AppHandle app, PendingUpdate& pending);

// Writes the diagnostic line and emits "update://error" with the text.
void report_update_error(const shell::AppHandle& app, std::string_view text);

// The page commands "check_update_cmd" and "install_update"; each answers its call itself, from
// the blocking pool.
void check_update_cmd(shell::Invocation& call, std::shared_ptr<PendingUpdate> pending);
void install_update(shell::Invocation& call, std::shared_ptr<PendingUpdate> pending);

}  // namespace kuvra::app::update
