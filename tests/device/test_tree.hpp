#pragma once
// A temporary folder tree for tests that place files where a search or a link looks for them.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kuvra::device::testing {

struct TempTree {
  std::filesystem::path root;
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kuvra-dev-XXXXXX").string();
    root = mkdtemp(pattern.data());
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Creates `relative` (and its folders) holding `content`; returns its full path.
  std::filesystem::path file(const std::filesystem::path& relative,
                             const std::string& content = "x") const {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Copies an existing file to `relative`; returns its full path.
  std::filesystem::path copy(const std::filesystem::path& from,
                             const std::filesystem::path& relative) const {
    const auto path = root / relative;
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
};

}  // namespace kuvra::device::testing
