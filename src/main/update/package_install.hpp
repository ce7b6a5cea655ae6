#pragma once
// Installs a verified update package on Linux: a .tar.gz of the program folder, extracted into a
// private staging folder beside the install folder (package_extract) and swapped in by rename,
// with roll-back and a journal (install_swap); a swap cut off is finished at the next start
// (install_recovery).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>

#include "common/result.hpp"

namespace kuvra::app::update {

struct InstallLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_file_size = 256ull << 20;
  std::uint64_t max_total_size = 1ull << 30;
};

// Called before each step of the swap (a link or a rename), counted from 1, and once more after the
// last one; tests stop the program there.
using SwapStepHook = std::function<void(int step)>;

// Replaces the top-level entries of `install_dir` by those of the package; entries the package
// does not hold stay. On any failure the old files are left (or put back) in place. A swap cut off
// by the end of the process is finished by `finish_interrupted_install`. When the package holds
// `program` (a name relative to the folder), it must be a program this machine can start.
Result<void> install_package(std::span<const std::uint8_t> package,
                             const std::filesystem::path& install_dir,
                             const InstallLimits& limits = {}, const SwapStepHook& before_step = {},
                             const std::filesystem::path& program = {});

// How long a start waits for another copy's install in the same folder: longer than the exit's
// wait for a swap, so a copy started during that wait finds the folder whole.
inline constexpr std::chrono::milliseconds kInstallLockWait{std::chrono::seconds(30)};

// Run at start-up before anything else runs from `install_dir`: finishes a swap that was cut off
// and removes what interrupted installs left beside the folder. Answers whether a swap was
// finished. It first waits, at most `lock_wait`, while another process installs there. A journal
// it cannot account for changes nothing and is the error.
Result<bool> finish_interrupted_install(const std::filesystem::path& install_dir,
                                        std::chrono::milliseconds lock_wait = kInstallLockWait);
// How many wait in `finish_interrupted_install` for another's install (tests order themselves by
// it).
int install_lock_waiters();

// Lets the swaps in progress in this process end, for at most `limit`, calling `on_wait` first when
// there is one: none when there was none, else whether they ended. The exit waits here, as a swap
// cut off leaves a mixed program folder.
std::optional<bool> wait_for_swaps(std::chrono::milliseconds limit,
                                   const std::function<void()>& on_wait = {});
// How many are waiting in `wait_for_swaps` (tests order themselves by it).
int swap_waiters();

}  // namespace kuvra::app::update
