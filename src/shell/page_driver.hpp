#pragma once
// Test builds only: a door for the end-to-end suite to run scripts in the real page and take
// pictures of it. Release builds compile neither this file's source nor its call.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kuvra::shell {

// Listens on the UNIX socket named by KUVRA_PAGE_DRIVER_SOCKET (nothing happens without it) and
// answers one JSON request per line on the GTK main loop:
//   {"op":"eval","script":S}  -> {"ok":true,"value":<the script's value as JSON>} or {"ok":false,"error":T}
//   {"op":"shot","path":P}    -> {"ok":true} once the visible page is saved to P as PNG
void start_page_driver(WebKitWebView* view);

}  // namespace kuvra::shell
