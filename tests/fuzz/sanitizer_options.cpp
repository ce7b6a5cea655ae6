// Default sanitizer options of every fuzz target, so a run reports the same way whoever starts
// it: stack traces symbolized by the compiler's own llvm-symbolizer, and every undefined-behaviour
// finding fatal with its stack. Options in the environment are read after these and win.
//
// The leak check at a target's exit is ours, not LeakSanitizer's own: a leak found there ends the
// process through the sanitizer's death path, where libFuzzer writes the input it is running as a
// crash file, and between inputs that is an empty one (crash-da39a3ee...), which reproduces
// nothing. Ours reports the same leaks, says that they belong to the whole run, not to an input,
// and ends the process with LeakSanitizer's exit code without any file.
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#define KUVRA_SYMBOLIZER_OPTION "external_symbolizer_path=" KUVRA_LLVM_SYMBOLIZER

extern "C" {

const char* __asan_default_options() { return KUVRA_SYMBOLIZER_OPTION ":leak_check_at_exit=0"; }

const char* __ubsan_default_options() {
  return KUVRA_SYMBOLIZER_OPTION ":print_stacktrace=1:halt_on_error=1";
}

const char* __lsan_default_options() { return KUVRA_SYMBOLIZER_OPTION; }

}  // extern "C"

namespace {

constexpr int kLeakExitCode = 23;  // LeakSanitizer's own

// The command line of this process, its arguments separated by spaces.
std::string command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

void check_leaks_at_exit() {
  if (__lsan_do_recoverable_leak_check() == 0) return;
  // Written where the sanitizers write, which a target that closes its standard error keeps.
  const std::string line =
      "LEAK AT EXIT of the fuzz run (pid " + std::to_string(getpid()) + ": " + command_line() +
      "): the leaks above were found when the run ended, not in one input (no input file "
      "reproduces them); run the same command again to look for them";
  __sanitizer_report_error_summary(line.c_str());
  _exit(kLeakExitCode);
}

// Registered before libFuzzer starts, so it runs after everything libFuzzer registers at exit.
[[maybe_unused]] const bool registered = std::atexit(check_leaks_at_exit) == 0;

}  // namespace
