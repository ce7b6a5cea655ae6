// A small program with the real update facility, as the desktop program wires it: the updater
// registered under "updater" with its install folder left to the default (this program's folder)
// and the shell's own restart. It checks at start-up, installs when the package is ready, and the
// restart then starts whatever program the install put in its place. Like the desktop program it
// first finishes an install that was cut off.
//
// KUVRA_E2E_STOP_AT_STEP=n: the install stops before step n of its swap (after writing "stopped at
// step n"), to be killed there. KUVRA_E2E_REPORT=1: writes "running <the executable's path>" after
// the start-up work and ends. A file "e2e_new_version" beside the executable makes it the new
// version: it writes "restarted <its arguments>" and ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../shell/test_support.hpp"
#include "main/update/update.hpp"
#include "shell/headless_host.hpp"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

int finish(const std::string& text, int code) {
  std::ofstream(env("KUVRA_E2E_OUT")) << text;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kuvra;
  app::update::finish_interrupted_install_at_start();
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!env("KUVRA_E2E_REPORT").empty()) return finish("running " + self.string(), 0);
  if (std::filesystem::exists(self.parent_path() / "e2e_new_version")) {
    std::string text = "restarted";
    for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
    return finish(text + "\n", 0);
  }
  static const shell::testing::FixtureAssets assets{{{"/index.html", "x"}}};
  shell::ShellConfig config = shell::build_app_context(assets.table());
  config.updater.endpoints = {env("KUVRA_E2E_ENDPOINT")};
  config.updater.public_key = env("KUVRA_E2E_PUBKEY");
  app::update::UpdaterOptions options;
  options.http.ca_file = env("KUVRA_E2E_CA");
  if (const std::string stop = env("KUVRA_E2E_STOP_AT_STEP"); !stop.empty()) {
    options.before_swap_step = [at = std::stoi(stop)](int step) {
      if (step != at) return;
      finish("stopped at step " + std::to_string(step), 0);
      for (;;) ::pause();
    };
  }

  auto pending = app::update::make_pending_update();
  auto host = std::make_shared<shell::HeadlessHost>();
  auto built = shell::AppBuilder()
                   .add_component(shell::kUpdaterComponent,
                                  app::update::make_updater_component(config.updater, options))
                   .setup([pending](shell::AppHandle app) -> Result<void> {
                     app::update::startup_update_check(app, pending, std::chrono::milliseconds(50));
                     return {};
                   })
                   .invoke_handler([pending](shell::Invocation& call) {
                     if (call.command != "install_update") return false;
                     app::update::install_update(call, pending);
                     return true;
                   })
                   .build(std::move(config), host);
  if (!built) return finish("build failed: " + built.error(), 2);
  const auto timeout = std::chrono::seconds(60);
  if (!host->wait_for_event("update://ready", 1, timeout)) {
    const auto errors = host->events("update://error");
    return finish(
        "no update ready: " + (errors.empty() ? std::string("timeout") : errors.back().dump()), 3);
  }
  // Success gives no answer: the process is replaced by the new program.
  const auto answer = host->invoke("install_update", nlohmann::ordered_json::object(), timeout);
  return finish("install answered: " + (answer ? answer->dump() : answer.error()), 4);
}
