#pragma once
// Everything the shell needs, compiled into the program and assembled once at start-up: there is
// no configuration file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/page_assets.hpp"

namespace kuvra::shell {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
};

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// The settings that differ from a window's defaults, and the defaults the host relies on.
struct WindowSettings {
  std::string label;
  std::string start_address;  // page-local, served from the page assets
  std::string title;
  Size inner_size;
  Size min_inner_size;
  bool centered = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focused = true;
  bool scripts_enabled = true;
  bool zoom_hotkeys = false;
  bool private_browsing = false;
};

// Settings of the self-update facility, registered with the shell under kUpdaterComponent.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string public_key;  // minisign public key file, base64 (152 characters)
  std::string windows_install_mode;
};
inline constexpr const char* kUpdaterComponent = "updater";

// The page in a window may call the program's own commands without restriction, and of the shell's
// built-in page functions exactly the ones listed here.
struct PagePermissions {
  std::string window;
  std::vector<std::string> shell_commands;
};

inline constexpr int kIconSide = 16;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;  // RGBA

struct ShellConfig {
  AppIdentity identity;
  std::vector<WindowSettings> windows;
  UpdaterSettings updater;
  std::vector<PagePermissions> permissions;
  const IconPixels* default_icon = nullptr;
  PageAssets page_assets;
  std::string dev_server_url;  // empty except in development builds

  const WindowSettings* window(std::string_view label) const;
  bool allows_shell_command(std::string_view window, std::string_view command) const;
};

// The shell's own page functions the page uses: subscribe, unsubscribe, the version query.
inline constexpr const char* kEventListen = "shell:event.listen";
inline constexpr const char* kEventUnlisten = "shell:event.unlisten";
inline constexpr const char* kAppVersion = "shell:app.version";
inline constexpr const char* kShellCommandPrefix = "shell:";

// Builds the configuration from constants; takes the asset table. Cannot fail.
ShellConfig build_app_context(PageAssets assets);

const IconPixels& default_window_icon();

}  // namespace kuvra::shell
