#pragma once
// Installs a verified update package on Linux: a .tar.gz of the program folder, extracted into a
// private staging folder beside the install folder and swapped in by rename, with roll-back.
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.hpp"

namespace kuvra::app::update {

struct InstallLimits {
  std::uint64_t max_entries = 10'000;
  std::uint64_t max_file_size = 256ull << 20;
  std::uint64_t max_total_size = 1ull << 30;
};

// Replaces the top-level entries of `install_dir` by those of the package; entries the package
// does not hold stay. On any failure the old files are left (or put back) in place.
Result<void> install_package(std::span<const std::uint8_t> package,
                             const std::filesystem::path& install_dir,
                             const InstallLimits& limits = {});

}  // namespace kuvra::app::update
