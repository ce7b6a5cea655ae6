#include "main/update/package_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>
#include <sys/stat.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "main/update/install_files.hpp"

namespace kuvra::app::update::detail {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// libarchive's own text ("Write failed") can hide the cause that its errno keeps.
std::string archive_cause(archive* a) {
  if (const char* known = known_cause(archive_errno(a))) return known;
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// The entry's path inside the package: relative, no "..", no empty or "." parts left over.
Result<fs::path> checked_entry_path(const char* raw) {
  if (raw == nullptr || *raw == '\0') return fail("安装包含有无名条目");
  const std::string_view text(raw);
  if (text.front() == '/') return fail(fmt::format("安装包含有绝对路径: {}", text));
  fs::path clean;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    if (part == "..") return fail(fmt::format("安装包含有越出目录的路径: {}", text));
    if (!part.empty() && part != ".") clean /= std::string(part);
    start = end + 1;
  }
  return clean;
}

// libarchive turns a pax name (UTF-8) into the locale's charset, which the C locale cannot hold:
// the extraction runs in C.UTF-8, so names are installed as the package's bytes whatever the
// user's locale.
class PackageNames {
 public:
  PackageNames() : own_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (own_ != nullptr) previous_ = ::uselocale(own_);
  }
  ~PackageNames() {
    if (own_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(own_);
  }
  PackageNames(const PackageNames&) = delete;
  PackageNames& operator=(const PackageNames&) = delete;

 private:
  locale_t own_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

// The folders above an entry that the package does not list are made here: libarchive would make
// them itself, but its error number no longer holds the cause when that fails.
Result<void> make_parents(const fs::path& staging, const fs::path& relative) {
  fs::path folder = staging;
  for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
    folder /= *part;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) continue;
    if (::mkdir(folder.c_str(), 0755) != 0) {
      return fail(fmt::format("无法解出 {}: {}", relative.string(), errno_text()));
    }
  }
  return {};
}

}  // namespace

Result<void> extract_package(std::span<const std::uint8_t> package, const fs::path& staging,
                             const InstallLimits& limits) {
  const PackageNames names;
  ReadArchive reader(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK) {
    return fail(fmt::format("安装包无法读取: {}", archive_error_string(reader.get())));
  }
  WriteArchive writer(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_PERM);

  std::uint64_t entries = 0;
  std::uint64_t total = 0;
  std::vector<fs::path> files;
  for (;;) {
    archive_entry* entry = nullptr;
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK)
      return fail(fmt::format("安装包无法读取: {}", archive_error_string(reader.get())));
    if (++entries > limits.max_entries) return fail("安装包条目过多");

    auto relative = checked_entry_path(archive_entry_pathname(entry));
    if (!relative) return fail(relative.error());
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr) {
      return fail(fmt::format("安装包含有链接: {}", archive_entry_pathname(entry)));
    }
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR) {
      return fail(fmt::format("安装包含有不允许的条目 (只接受普通文件和文件夹): {}",
                              archive_entry_pathname(entry)));
    }
    // Every entry's data is read through, kept or not, so the caps hold for each one.
    const std::uint64_t size =
        type == AE_IFREG ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
    if (size > limits.max_file_size || total + size > limits.max_total_size) {
      return fail(fmt::format("安装包中的文件过大: {}", archive_entry_pathname(entry)));
    }
    total += size;
    if (relative->empty()) {
      if (type != AE_IFDIR) {
        return fail(fmt::format("安装包的根条目不是文件夹: {}", archive_entry_pathname(entry)));
      }
      continue;  // the package's own root folder
    }

    const fs::path target = staging / *relative;
    if (auto made = make_parents(staging, *relative); !made) return made;
    archive_entry_set_pathname(entry, target.c_str());
    // Owner and group are this user's; only the permission bits come from the package, without
    // set-id or sticky bits and never writable by others.
    archive_entry_set_perm(entry,
                           (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0600));
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail(fmt::format("无法解出 {}: {}", relative->string(), archive_cause(writer.get())));
    }
    if (type == AE_IFREG) {
      std::uint64_t written = 0;
      for (;;) {
        const void* block = nullptr;
        size_t length = 0;
        la_int64_t offset = 0;
        const int read = archive_read_data_block(reader.get(), &block, &length, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK)
          return fail(fmt::format("安装包无法读取: {}", archive_error_string(reader.get())));
        written += length;
        if (written > size) return fail(fmt::format("安装包中的文件过大: {}", relative->string()));
        if (archive_write_data_block(writer.get(), block, length, offset) != ARCHIVE_OK) {
          return fail(
              fmt::format("无法解出 {}: {}", relative->string(), archive_cause(writer.get())));
        }
      }
      files.push_back(target);
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail(fmt::format("无法解出 {}: {}", relative->string(), archive_cause(writer.get())));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return fail(fmt::format("无法解出安装包: {}", archive_cause(writer.get())));
  }
  if (files.empty()) return fail("安装包中没有文件");

  // Everything on disk before the first rename, so a crash never leaves half-written files.
  for (const auto& file : files) {
    if (auto synced = fsync_path(file, false); !synced) return synced;
  }
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(staging, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_directory(error)) {
      if (auto synced = fsync_path(it->path(), true); !synced) return synced;
    }
  }
  return fsync_path(staging, true);
}

}  // namespace kuvra::app::update::detail
