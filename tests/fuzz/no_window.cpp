// The core's fuzz build runs over a host of its own and an empty page table: the window and the
// built page (which need WebKitGTK and the page build) are never linked in. The program's entry
// names them; these stand in for them there and are never reached.
#include <cstdlib>

#include "shell/gtk_host.hpp"
#include "shell/page_assets.hpp"

namespace kuvra::shell {

std::shared_ptr<WebViewHost> make_gtk_host() { std::abort(); }

PageAssets embedded_page_assets() { return {}; }

}  // namespace kuvra::shell
