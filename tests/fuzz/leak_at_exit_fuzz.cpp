// A fuzz target that leaks one block in its first input and nothing after, for the check that a
// leak found at a target's exit is reported as the run's (leak_at_exit_test.sh).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
void* volatile sink = nullptr;
bool leaked = false;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) {
  if (!leaked) {
    leaked = true;
    sink = std::malloc(64);
    sink = nullptr;
  }
  return 0;
}
