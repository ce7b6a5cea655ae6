/*
 * Finds and loads a device library. It builds a per-library list of base folders from the program
 * folder and an optional resource folder. It scans each base's platform subfolder for folders
 * holding one of the library's file names. It then tries each candidate folder and file name in
 * order until one file loads and has every required export. The order of candidates differs per
 * library. Folders may be added to the Windows PATH so a library's own dependencies resolve. The
 * resource folder is set once, under a mutex.
 */
#include "device/library_search.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/utf8_text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace kuvra::device {
namespace {

#ifdef _WIN32
constexpr std::string_view kPlatformFolder = "windows";
#else
constexpr std::string_view kPlatformFolder = "linux";
#endif

// Goes through u8string so the text is UTF-8 on both platforms, as the log lines and the file-name
// comparison need.
std::string path_text(const fs::path& path) {
  const auto u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

// File names and folders that are not valid Unicode text are never matched or added to PATH.
bool is_unicode_name(const fs::path& path) {
#ifdef _WIN32
  const std::wstring& w = path.native();
  for (size_t i = 0; i < w.size(); ++i) {
    // A high surrogate must be followed by a low one, and a low surrogate on its own fails; a high
    // surrogate as the last unit also fails.
    if (w[i] >= 0xD800 && w[i] <= 0xDBFF) {
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (w[i] >= 0xDC00 && w[i] <= 0xDFFF) {
      return false;
    }
  }
  return true;
#else
  return is_valid_utf8(path.native());
#endif
}

// Bases in search order: the program folder, its 3rdparty, 3rdparty two and three levels up, then
// (CH9347 only) resources and resources/3rdparty, then the resource folder's 3rdparty and the
// resource folder itself; with no program folder only the resource entries remain.
std::vector<fs::path> base_folders(DeviceLibrary library, const SearchRoots& roots) {
  std::vector<fs::path> bases;
  if (roots.program_folder) {
    const fs::path& e = *roots.program_folder;
    bases.push_back(e);
    bases.push_back(e / "3rdparty");
    bases.push_back(e / ".." / ".." / "3rdparty");
    bases.push_back(e / ".." / ".." / ".." / "3rdparty");
    if (library == DeviceLibrary::Ch9347) {
      bases.push_back(e / "resources");
      bases.push_back(e / "resources" / "3rdparty");
    }
  }
  push_resource_dirs(bases, roots.resource_dir);
  return bases;
}

// Each folder is quoted, with backslashes and quotes escaped, so C:\x appears as "C:\\x" in the
// list.
std::string quoted_folder_list(const std::vector<fs::path>& folders) {
  std::string out = "[";
  for (size_t i = 0; i < folders.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : path_text(folders[i])) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

// A folder's identity on its file system, links followed, so a folder reached through a link is
// known as the same folder: device and inode here, volume and file index on Windows.
using FolderIdentity = std::pair<std::uint64_t, std::uint64_t>;

std::optional<FolderIdentity> folder_identity(const fs::path& folder) {
#ifdef _WIN32
  // Backup semantics is what lets CreateFileW open a folder; access 0 is enough to read its file
  // information.
  HANDLE handle =
      CreateFileW(folder.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  if (!read) return std::nullopt;
  return FolderIdentity{info.dwVolumeSerialNumber,
                        (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
  struct stat status {};
  // stat follows links, so a link to a folder reports the target's device and inode.
  if (::stat(folder.c_str(), &status) != 0) return std::nullopt;
  return FolderIdentity{status.st_dev, status.st_ino};
#endif
}

// A folder's entries, or nothing when it cannot be listed. An entry the system fails to read is
// skipped and the listing goes on with the next, up to a bound of failures in a row, so a
// failure that repeats cannot hold the search.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::vector<fs::path> entries;
#ifdef _WIN32
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // The Windows listing cannot step over an entry it fails to read: it ends there.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
#else
  constexpr int kFailuresInARow = 16;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  // Only failures in a row count: a successful read resets the counter. The loop ends at the end
  // of the listing, or after 16 consecutive failures.
  for (int failures = 0; failures < kFailuresInARow;) {
    // errno is zeroed before each read because readdir returns null both at the end and on an
    // error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno == 0) break;
      ++failures;
      continue;
    }
    failures = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back(folder / name);
  }
  ::closedir(dir);
#endif
  return entries;
}

void scan_tree(const fs::path& folder, std::span<const std::string> names,
               std::vector<fs::path>& list, int depth, std::set<FolderIdentity>& visited) {
  // The starting folder is depth 0; with a limit L, folders at depth L and deeper are not read.
  if (depth >= kScanDepthLimit) return;
  // Links may make a folder its own descendant; each folder is read once per tree.
  const auto identity = folder_identity(folder);
  // A folder whose identity cannot be read is skipped as well.
  if (!identity || !visited.insert(*identity).second) return;
  auto entries = list_folder(folder);
  if (!entries) return;
  // The file system's own listing order differs between machines; name order keeps the
  // candidate list (and so the library that wins) the same everywhere.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
  for (const auto& entry : *entries) {
    std::error_code status_ec;
    const fs::file_status status = fs::status(entry, status_ec);
    if (status_ec) continue;  // an entry that cannot be read, a dangling link among them
    // Subfolders are entered at once, so their hits precede hits from files that sort later in
    // this folder.
    if (fs::is_directory(status)) {
      scan_tree(entry, names, list, depth + 1, visited);
      continue;
    }
    const fs::path name = entry.filename();
    // Files directly in the starting folder never count. With the platform folder as the start,
    // base/linux/x64/libqs4410.so yields base/linux/x64, while base/linux/libqs4410.so yields
    // nothing.
    if (depth < 1 || !is_unicode_name(name)) continue;
    const std::string text = path_text(name);
    if (std::find(names.begin(), names.end(), text) != names.end()) list.push_back(folder);
  }
}

std::mutex g_resource_mutex;
std::optional<fs::path> g_resource_dir;

}  // namespace

// The file names of each library are tried in this order within each folder; the tag prefixes its
// log lines.
const LibraryParams& library_params(DeviceLibrary library) {
  // In the order of DeviceLibrary.
  static const LibraryParams params[] = {
#ifdef _WIN32
      {{"libsyxpipe.dll", "syxpipe.dll"}, "[midi] "},
      {{"CH9347DLL.dll", "CH9347DLLd.dll"}, "[ch9347] "},
      {{"libqs4410.dll"}, "[miro] "},
#else
      {{"libsyxpipe.so", "syxpipe.so"}, "[midi] "},
      {{"libCH9347DLL.so"}, "[ch9347] "},
      {{"libqs4410.so"}, "[miro] "},
#endif
  };
  return params[static_cast<size_t>(library)];
}

std::string_view platform_folder() { return kPlatformFolder; }

void set_resource_dir(const fs::path& folder) {
  std::lock_guard lock(g_resource_mutex);
  // Only the first call sets the folder; later calls leave it unchanged.
  if (!g_resource_dir) g_resource_dir = folder;
}

std::optional<fs::path> resource_dir() {
  std::lock_guard lock(g_resource_mutex);
  return g_resource_dir;
}

std::optional<fs::path> program_folder() {
  fs::path executable;
#ifdef _WIN32
  // 32768 wide characters covers the longest extended-length path; a result that fills the buffer
  // is taken as truncated and gives no folder.
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  executable = fs::path(buffer);
#else
  std::error_code ec;
  // /proc/self/exe names the running executable with links resolved; when it cannot be read there
  // is no program folder.
  executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
#endif
  if (!executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

SearchRoots process_search_roots() { return SearchRoots{program_folder(), resource_dir()}; }

void push_resource_dirs(std::vector<fs::path>& list, const std::optional<fs::path>& resource) {
  if (!resource) return;
  // 3rdparty is pushed before the resource folder itself, so it is searched first.
  list.push_back(*resource / "3rdparty");
  list.push_back(*resource);
}

void find_library_dirs(const fs::path& folder, std::span<const std::string> names,
                       std::vector<fs::path>& list) {
  std::error_code ec;
  // An empty name list, or a base that is not a folder, adds nothing.
  if (names.empty() || !fs::is_directory(folder, ec)) return;
  scan_library_tree(folder, names, list, 0);
}

void scan_library_tree(const fs::path& folder, std::span<const std::string> names,
                       std::vector<fs::path>& list, int depth) {
  // Each call starts a fresh visited set, so a folder reached from two bases is scanned, and may
  // be listed, once per base.
  std::set<FolderIdentity> visited;
  scan_tree(folder, names, list, depth, visited);
}

std::vector<fs::path> search_dirs(DeviceLibrary library, const SearchRoots& roots) {
  const auto& names = library_params(library).file_names;
  const auto bases = base_folders(library, roots);
  std::vector<fs::path> hits;
  // Hits from every base are gathered first, in base order.
  for (const auto& base : bases) find_library_dirs(base / platform_folder(), names, hits);

  std::vector<fs::path> out;
  // Syxpipe: each base's platform subfolder, then the base, then the hits. Ch9347: the bases, then
  // the hits, never a platform subfolder itself. Qs4410: the hits first, then each base before its
  // platform subfolder.
  switch (library) {
    case DeviceLibrary::Syxpipe:
      for (const auto& base : bases) {
        out.push_back(base / platform_folder());
        out.push_back(base);
      }
      out.insert(out.end(), hits.begin(), hits.end());
      break;
    case DeviceLibrary::Ch9347:
      out = bases;
      out.insert(out.end(), hits.begin(), hits.end());
      break;
    case DeviceLibrary::Qs4410:
      out = hits;
      for (const auto& base : bases) {
        out.push_back(base);
        out.push_back(base / platform_folder());
      }
      break;
  }
  return out;
}

std::string not_found_text(DeviceLibrary library, const std::vector<fs::path>& candidates) {
  const std::string& first = library_params(library).file_names.front();
  switch (library) {
    case DeviceLibrary::Syxpipe:
      return "未找到 MIDI 库 (" + first + ")，已搜索目录: " + quoted_folder_list(candidates);
    // The CH9347 text names only the file; the other two also list the searched folders.
    case DeviceLibrary::Ch9347:
      return "未找到 CH9347 库 (" + first + ")";
    case DeviceLibrary::Qs4410:
      break;
  }
  return "未找到 MIRO 库 (" + first + ")，已搜索目录: " + quoted_folder_list(candidates);
}

std::optional<std::string> path_with_folder(std::string_view path, std::string_view folder) {
  const std::string lower_folder = ascii_lower(folder);
  size_t start = 0;
  while (true) {
    // min maps npos to the path's length, so the last entry runs to the end.
    const size_t end = std::min(path.find(';', start), path.size());
    // Entries are compared ASCII-lowercased, so C:\Lib matches c:\lib. A match means nothing to
    // add. Otherwise the folder is appended: "A;B" plus "C" gives "A;B;C", and an empty path gives
    // ";C".
    if (ascii_lower(path.substr(start, end - start)) == lower_folder) return std::nullopt;
    if (end == path.size()) break;
    start = end + 1;
  }
  std::string out(path);
  out += ';';
  out += folder;
  return out;
}

void add_dll_directory(const fs::path& folder) {
  // A relative folder would let the working folder decide which code is loaded.
  if (!folder.is_absolute() || !is_unicode_name(folder)) return;
#ifdef _WIN32
  std::string current;
  // The first call, with no buffer, returns the size including the terminator; the second returns
  // the length without it, and the string is trimmed to that.
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n > 0) {
    std::wstring wide(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"PATH", wide.data(), n);
    wide.resize(got);
    if (is_unicode_name(fs::path(wide))) current = path_text(fs::path(wide));
  }
  const auto updated = path_with_folder(current, path_text(folder));
  if (updated) SetEnvironmentVariableW(L"PATH", fs::u8path(*updated).c_str());
#endif
}

Result<LoadedLibrary> load_device_library(DeviceLibrary library,
                                          std::span<const char* const> required,
                                          std::span<const char* const> optional) {
  // Candidates come from the program folder and whatever resource folder has been set so far.
  return load_device_library(library, search_dirs(library, process_search_roots()), required,
                             optional);
}

Result<LoadedLibrary> load_device_library(DeviceLibrary library,
                                          const std::vector<fs::path>& candidates,
                                          std::span<const char* const> required,
                                          std::span<const char* const> optional) {
  const LibraryParams& params = library_params(library);
  const std::string tag(params.tag);
  // For Qs4410 every candidate folder goes on PATH before any load; the other libraries add only
  // the folder of a file found, just before loading it.
  if (library == DeviceLibrary::Qs4410) {
    for (const auto& folder : candidates) add_dll_directory(folder);
  }
  for (const auto& folder : candidates) {
    for (const auto& name : params.file_names) {
      const fs::path path = folder / name;
      std::error_code ec;
      // symlink_status counts a link even when it dangles; such a file then fails to open, is
      // logged, and the search moves on.
      if (!fs::exists(fs::symlink_status(path, ec))) continue;
      if (library != DeviceLibrary::Qs4410) add_dll_directory(folder);
      auto opened = DynamicLibrary::open(path);
      if (!opened) {
        log_line(tag + "加载 " + path_text(path) + " 失败: " + opened.error());
        continue;
      }
      // The library is shared, so a holder of the pointer keeps it mapped and its addresses valid.
      LoadedLibrary result{std::make_shared<DynamicLibrary>(std::move(*opened)), path, {}, {}};
      bool complete = true;
      // A missing required export drops this file: result goes out of scope at the continue, which
      // frees the library, and the search tries the next name.
      for (const char* export_name : required) {
        auto address = result.library->symbol(export_name);
        if (!address) {
          log_line(tag + "找不到 " + export_name + ": " + address.error());
          complete = false;
          break;
        }
        result.required.push_back(*address);
      }
      if (!complete) continue;
      // Optional exports keep their positions: with two names and only the second found, the list
      // is {null, address}.
      for (const char* export_name : optional) {
        auto address = result.library->symbol(export_name);
        result.optional.push_back(address ? *address : nullptr);
      }
      if (library == DeviceLibrary::Qs4410) {
        log_line("[miro] 已加载 " + params.file_names.front() + ": " + path_text(path));
      }
      return result;
    }
  }
  // Reached only after every candidate folder and file name has failed.
  return fail(not_found_text(library, candidates));
}

}  // namespace kuvra::device
