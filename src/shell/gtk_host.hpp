#pragma once
// The Linux web-view host: GTK 3 windows with a WebKitGTK 4.1 web view each; the page is served
// from memory under the "kuvra" URI scheme and talks to the shell through a script message
// channel.
#include <memory>

#include "shell/webview_host.hpp"

namespace kuvra::shell {

// Needs a display; create_windows fails with a message saying so when GTK cannot open one.
std::shared_ptr<WebViewHost> make_gtk_host();

}  // namespace kuvra::shell
