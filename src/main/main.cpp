#include <csignal>

#include "main/run_app.hpp"

int main() {
  // A diagnostic written to a closed pipe must fail as a write, not end the program; no library
  // is trusted to have set this already.
  std::signal(SIGPIPE, SIG_IGN);
  kuvra::app::run_app();
}
