#pragma once
// The first half of an install: the package's entries written into a private staging folder,
// checked one by one, and flushed to disk before anything of the install folder is touched.
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/result.hpp"
#include "main/update/package_install.hpp"

namespace kuvra::app::update::detail {

// Extracts every entry into `staging`, refusing the whole package at the first entry that is not
// a plain file or folder, leaves the tree, or breaks a size bound.
Result<void> extract_package(std::span<const std::uint8_t> package,
                             const std::filesystem::path& staging, const InstallLimits& limits);

}  // namespace kuvra::app::update::detail
