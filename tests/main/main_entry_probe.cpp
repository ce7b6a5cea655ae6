// Stands in for the rest of the program behind the program's own main(): one diagnostic, then the
// end. How that write fares depends only on what main() set up before calling it.
#include <cstdlib>

#include "common/log.hpp"
#include "main/run_app.hpp"

namespace kuvra::app {

void run_app() {
  log_line("[main] probe");
  std::exit(0);
}

}  // namespace kuvra::app
