#pragma once
// Where the device libraries are looked for, how a candidate is loaded and bound by export name,
// and what is reported when nothing loads. The folders come from the program's own folder and the
// shell's resource folder only: the working folder never decides which code the program loads.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "device/dynamic_library.hpp"
#include "device/library_gate.hpp"

namespace kuvra::device {

namespace fs = std::filesystem;

// A link's override of where its library is looked for (tests point it at a folder of their
// own); an empty function stands for the library's own search.
using LibraryDirs = std::function<std::vector<fs::path>()>;

// Folder scans stop below this depth: folders at depths 0 to 6 under a platform folder are read.
inline constexpr int kScanDepthLimit = 7;

// The fixed parameters of one device library on this platform.
struct LibraryParams {
  std::vector<std::string> file_names;  // tried in this order in every candidate folder
  std::string_view tag;                 // diagnostic channel tag, e.g. "[midi] "
};
const LibraryParams& library_params(DeviceLibrary library);

// The platform folder searched under every base: "linux" here, "windows" in the Windows build.
std::string_view platform_folder();

// The two roots every search starts from; either may be absent.
struct SearchRoots {
  std::optional<fs::path> program_folder;  // the folder of the running executable
  std::optional<fs::path> resource_dir;    // the shell's resource folder
};

// Set once at start-up from the shell; the first value wins, later ones are ignored.
void set_resource_dir(const fs::path& folder);
std::optional<fs::path> resource_dir();
// The folder of the running executable, when it can be read.
std::optional<fs::path> program_folder();
SearchRoots process_search_roots();

// Appends `resource_dir`/3rdparty and then `resource_dir`, when a resource folder is given.
void push_resource_dirs(std::vector<fs::path>& list, const std::optional<fs::path>& resource);

// Appends the folders below `folder` (depth 1 and deeper) that hold a file with one of `names`
// (exact, case-sensitive). Entries are visited in name order, directories first-in-depth; a folder
// holding two of the names is appended twice. Each folder is read once, however many links lead
// to it; entries that cannot be read are skipped. Nothing happens for an empty name list or a
// folder that is not a directory.
void find_library_dirs(const fs::path& folder, std::span<const std::string> names,
                       std::vector<fs::path>& list);
void scan_library_tree(const fs::path& folder, std::span<const std::string> names,
                       std::vector<fs::path>& list, int depth);

// The candidate folders of a library, in the order they are tried; duplicates stay.
std::vector<fs::path> search_dirs(DeviceLibrary library, const SearchRoots& roots);

// The caller's text when no candidate loads.
std::string not_found_text(DeviceLibrary library, const std::vector<fs::path>& candidates);

// PATH with `folder` appended after ";" unless one of its ";"-pieces equals it ignoring ASCII
// case; nothing when it is already listed. An unset PATH is passed as empty.
std::optional<std::string> path_with_folder(std::string_view path, std::string_view folder);
// Appends an absolute folder to the process's PATH when the Windows loader needs it to resolve a
// library's own dependencies. The Linux loader never reads PATH, so there this does nothing.
void add_dll_directory(const fs::path& folder);

// A library found, loaded and bound. The handle is shared so that a link and its callers can keep
// the entry points alive together.
struct LoadedLibrary {
  std::shared_ptr<DynamicLibrary> library;
  fs::path path;
  std::vector<void*> required;  // one per required export, in the order asked for
  std::vector<void*> optional;  // one per optional export, nullptr when absent

  template <typename Fn>
  Fn required_fn(size_t index) const {
    return reinterpret_cast<Fn>(required.at(index));
  }
  template <typename Fn>
  Fn optional_fn(size_t index) const {
    return reinterpret_cast<Fn>(optional.at(index));
  }
};

// Tries every candidate folder and file name in order; the first file that loads and has every
// required export wins. Each rejected candidate gets one diagnostic line on standard error.
Result<LoadedLibrary> load_device_library(DeviceLibrary library,
                                          std::span<const char* const> required,
                                          std::span<const char* const> optional);
Result<LoadedLibrary> load_device_library(DeviceLibrary library,
                                          const std::vector<fs::path>& candidates,
                                          std::span<const char* const> required,
                                          std::span<const char* const> optional);

}  // namespace kuvra::device
