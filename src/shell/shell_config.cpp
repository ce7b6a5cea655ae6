/*
 * Assembles the one ShellConfig the shell runs with, entirely from literals and compiled
 * constants, and answers two lookups on it: a window's settings by label, and whether a window's
 * page may call one of the shell's own page functions. Both lookups scan their vectors from the
 * front.
 */
#include "shell/shell_config.hpp"

#include <algorithm>

#include "shell/compiled_settings.hpp"

namespace kuvra::shell {

// Gives the first window whose label matches, or null when none does; the pointer aims into
// `windows` and holds only while that vector is not resized.
const WindowSettings* ShellConfig::window(std::string_view label) const {
  const auto it = std::find_if(windows.begin(), windows.end(),
                               [&](const WindowSettings& w) { return w.label == label; });
  return it == windows.end() ? nullptr : &*it;
}

// True when any permission entry for this window lists the command exactly; a window with no entry
// gets false for every command.
bool ShellConfig::allows_shell_command(std::string_view window, std::string_view command) const {
  return std::any_of(permissions.begin(), permissions.end(), [&](const PagePermissions& p) {
    return p.window == window && std::find(p.shell_commands.begin(), p.shell_commands.end(),
                                           command) != p.shell_commands.end();
  });
}

ShellConfig build_app_context(PageAssets assets) {
  ShellConfig config;
  config.identity = AppIdentity{
      .product_name = "kuvra_monitor",
      .version = "1.0.0",
      .identifier = "com.kuvra.monitor",
      .package =
          {.name = "ulvo-monitor",
           .version = "1.0.0",
           .authors = "ULVO",
           .description =
               "ULVO 充电宝智能监测系统（桌面版，对齐 Android App）：Windows / macOS / Linux"},
  };

  WindowSettings main;
  main.label = "main";
  main.start_address = "index.html";
  main.title = "KUVRA 充电宝智能监测系统";
  main.inner_size = {460, 900};
  main.min_inner_size = {400, 640};
  config.windows.push_back(std::move(main));

  config.updater = UpdaterSettings{
      .endpoints = {compiled::kUpdateEndpoint},
      .public_key = compiled::kUpdatePublicKey,
      .windows_install_mode = "passive",
  };

  // Least privilege: only what the page calls. The shell's other page functions and the update
  // facility's own page commands are not granted.
  config.permissions.push_back(PagePermissions{
      .window = "main", .shell_commands = {kEventListen, kEventUnlisten, kAppVersion}});

  config.default_icon = &default_window_icon();
  config.page_assets = assets;
  config.dev_server_url = compiled::kDevServerUrl;
  return config;
}

}  // namespace kuvra::shell
