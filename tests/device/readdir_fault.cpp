/*
 * Replaces readdir, through the linker's --wrap, with a version that fails one chosen call with
 * EIO and counts such failures; fail_readdir_call arms it and readdir_failures reads that count.
 */
#include "readdir_fault.hpp"

#include <dirent.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<int> g_countdown{0};
std::atomic<int> g_failures{0};
}  // namespace

extern "C" {
dirent* __real_readdir(DIR* dir);

dirent* __wrap_readdir(DIR* dir) {
  // Only the call whose fetch_sub sees 1 fails. With n = 2, the first call takes the countdown to
  // 1 and reads normally, and the second takes it to 0 and fails. Later calls find 0 and pass
  // through.
  if (g_countdown.load() > 0 && g_countdown.fetch_sub(1) == 1) {
    ++g_failures;
    errno = EIO;
    return nullptr;
  }
  return __real_readdir(dir);
}
}

namespace kuvra::device::testing {

void fail_readdir_call(int n) {
  g_failures = 0;
  g_countdown = n;
}

int readdir_failures() { return g_failures.load(); }

}  // namespace kuvra::device::testing
