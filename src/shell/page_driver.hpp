#pragma once
// Test builds only: doors for the end-to-end suite. Release builds compile neither this file's
// source nor its calls.
#include <filesystem>

#include "shell/shell_config.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace kuvra::shell {

// Listens on the UNIX socket named by KUVRA_PAGE_DRIVER_SOCKET (nothing happens without it) and
// answers one JSON request per line on the GTK main loop:
//   {"op":"eval","script":S}  -> {"ok":true,"value":<the script's value as JSON>} or
//   {"ok":false,"error":T}
//   {"op":"shot","path":P}    -> {"ok":true} once the visible page is saved to P as PNG (the
//                                whole window once the page has left it)
//   {"op":"window_text"}      -> {"ok":true,"value":T}: the line the window shows in place of a
//                                page it left, null while the page is there
void start_page_driver(WebKitWebView* view, GtkWindow* window);

// Points the update facility at the test's own release server when KUVRA_TEST_UPDATE_ENDPOINT,
// KUVRA_TEST_UPDATE_PUBKEY and KUVRA_TEST_UPDATE_CA are all set; gives the CA file to trust (empty
// otherwise, and the settings stay as compiled).
std::filesystem::path use_test_update_server(UpdaterSettings& settings);

}  // namespace kuvra::shell
