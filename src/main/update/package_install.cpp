#include "main/update/package_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <locale.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kuvra::app::update {

namespace fs = std::filesystem;

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The causes a user can act on, in the user's words; none for the rest.
const char* known_cause(int error) {
  switch (error) {
    case ENOSPC:
      return "磁盘已满";
    case EDQUOT:
      return "磁盘配额已用完";
    case EROFS:
      return "只读文件系统";
    default:
      return nullptr;
  }
}

std::string errno_text() {
  const int error = errno;
  const char* known = known_cause(error);
  return known != nullptr ? known : std::strerror(error);
}

// libarchive's own text ("Write failed") can hide the cause that its errno keeps.
std::string archive_cause(archive* a) {
  if (const char* known = known_cause(archive_errno(a))) return known;
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// A private folder beside `install_dir`, on the same file system so that renames work.
Result<fs::path> make_private_folder(const fs::path& install_dir, std::string_view role) {
  std::string pattern = (install_dir.parent_path() /
                         fmt::format(".{}.{}-XXXXXX", install_dir.filename().string(), role))
                            .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("无法创建临时文件夹 {}: {}", pattern, errno_text()));
  }
  return fs::path(pattern);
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

Result<void> fsync_path(const fs::path& path, bool directory) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return fail(fmt::format("无法打开 {}: {}", path.string(), errno_text()));
  const int synced = ::fsync(fd);
  const std::string error = synced != 0 ? errno_text() : "";
  ::close(fd);
  if (synced != 0) return fail(fmt::format("无法写入磁盘 {}: {}", path.string(), error));
  return {};
}

// Extracts every entry into `staging`, refusing the whole package at the first entry that is not
// a plain file or folder, leaves the tree, or breaks a size bound.
Result<void> extract(std::span<const std::uint8_t> package, const fs::path& staging,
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

bool present(const fs::path& path, struct stat* info = nullptr) {
  struct stat own {};
  return ::lstat(path.c_str(), info != nullptr ? info : &own) == 0;
}

bool both_files(const fs::path& a, const fs::path& b) {
  struct stat first {
  }, second{};
  return present(a, &first) && present(b, &second) && S_ISREG(first.st_mode) &&
         S_ISREG(second.st_mode);
}

// The swap's steps, each of them one link or rename, with a hook that tests stop the program at.
class SwapSteps {
 public:
  SwapSteps(fs::path staging, fs::path backup, fs::path install_dir, SwapStepHook hook)
      : staging_(std::move(staging)),
        backup_(std::move(backup)),
        install_dir_(std::move(install_dir)),
        hook_(std::move(hook)) {}

  // Puts the staged `name` in place, its old entry aside. Each state that a cut leaves is picked
  // up where it stands, so a later run finishes the same way. A file replaces a file in one
  // rename (the old one kept by a second link first): the program's executable is never missing.
  Result<void> forward(const fs::path& name) {
    const fs::path current = install_dir_ / name, old = backup_ / name, next = staging_ / name;
    if (!present(next)) return {};
    if (present(current) && !present(old)) {
      if (auto moved = set_aside(current, old, both_files(current, next)); !moved) return moved;
    }
    return step(name, [&] { return ::rename(next.c_str(), current.c_str()); });
  }

  // The reverse of `forward`, from whatever state it left.
  Result<void> backward(const fs::path& name) {
    const fs::path current = install_dir_ / name, old = backup_ / name, next = staging_ / name;
    if (!present(next) && present(current)) {
      if (auto moved = set_aside(current, next, both_files(current, old)); !moved) return moved;
    }
    if (!present(old)) return {};
    return step(name, [&] { return ::rename(old.c_str(), current.c_str()); });
  }

  // The hook's turn after the last step, before the swap is marked done.
  void done() { call_hook(); }

 private:
  Result<void> set_aside(const fs::path& from, const fs::path& to, bool keep_in_place) {
    const fs::path name = from.filename();
    if (keep_in_place) {
      auto linked = step(name, [&] { return ::link(from.c_str(), to.c_str()); });
      // A file system without hard links moves the file instead.
      if (linked || !present(from) || present(to)) return linked;
    }
    return step(name, [&] { return ::rename(from.c_str(), to.c_str()); });
  }

  template <typename Call>
  Result<void> step(const fs::path& name, Call call) {
    call_hook();
    if (call() != 0) return fail(fmt::format("{}: {}", name.string(), errno_text()));
    return {};
  }

  void call_hook() {
    ++count_;
    if (hook_) hook_(count_);
  }

  fs::path staging_, backup_, install_dir_;
  SwapStepHook hook_;
  int count_ = 0;
};

std::set<fs::path> entry_names(const fs::path& folder) {
  std::set<fs::path> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    names.insert(it->path().filename());
  }
  return names;
}

// Renames the staged top-level entries into place, moving each old one aside first. On a failure
// every step taken is undone in reverse order; `backup_needed` tells when that did not fully work,
// so the old files in `backup` are all the user has left.
Result<void> swap_in(const fs::path& staging, const fs::path& backup, const fs::path& install_dir,
                     const SwapStepHook& hook, bool& backup_needed) {
  const std::set<fs::path> names = entry_names(staging);
  SwapSteps steps(staging, backup, install_dir, hook);
  std::vector<fs::path> touched;
  std::string failure;
  for (const auto& name : names) {
    touched.push_back(name);
    if (auto moved = steps.forward(name); !moved) {
      failure = moved.error();
      break;
    }
  }
  if (failure.empty()) {
    steps.done();
    // Every new entry is in place: the install has happened, and going back now could fail the
    // same way. A folder that cannot be flushed now is written out by the system in its own time.
    (void)fsync_path(install_dir, true);
    return {};
  }

  bool restored = true;
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    if (!steps.backward(*it)) restored = false;
  }
  (void)fsync_path(install_dir, true);
  if (!restored) {
    backup_needed = true;
    return fail(fmt::format("替换程序文件失败 ({})，且未能完全恢复原有文件；原有文件保存在 {}",
                            failure, backup.string()));
  }
  return fail(fmt::format("替换程序文件失败 ({})，原有文件已恢复", failure));
}

// The mark beside the install folder that a swap has begun: it names the staging and backup
// folders, so that a swap cut off is finished at the next start.
fs::path journal_path(const fs::path& install_dir) {
  return install_dir.parent_path() / fmt::format(".{}.swap", install_dir.filename().string());
}

Result<void> write_journal(const fs::path& install_dir, const fs::path& staging,
                           const fs::path& backup) {
  const fs::path journal = journal_path(install_dir);
  const fs::path draft = journal.string() + ".tmp";
  const std::string text =
      fmt::format("{}\n{}\n", staging.filename().string(), backup.filename().string());
  const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("无法写入 {}: {}", draft.string(), errno_text()));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const std::string cause = written ? "" : errno_text();
  ::close(fd);
  if (!written || ::rename(draft.c_str(), journal.c_str()) != 0) {
    const std::string why = written ? errno_text() : cause;
    ::unlink(draft.c_str());
    return fail(fmt::format("无法写入 {}: {}", journal.string(), why));
  }
  return fsync_path(install_dir.parent_path(), true);
}

void remove_journal(const fs::path& install_dir) {
  ::unlink(journal_path(install_dir).c_str());
  (void)fsync_path(install_dir.parent_path(), true);
}

// The folders a journal names, when it names two of this install's own.
std::optional<std::pair<fs::path, fs::path>> read_journal(const fs::path& install_dir) {
  std::ifstream in(journal_path(install_dir));
  std::string staging, backup;
  if (!std::getline(in, staging) || !std::getline(in, backup)) return std::nullopt;
  const std::string own = fmt::format(".{}.", install_dir.filename().string());
  auto ours = [&](const std::string& name, std::string_view role) {
    return name.starts_with(own + std::string(role) + "-") && name.find('/') == std::string::npos;
  };
  if (!ours(staging, "update") || !ours(backup, "old")) return std::nullopt;
  const fs::path parent = install_dir.parent_path();
  return std::pair{parent / staging, parent / backup};
}

// Swaps in progress in this process, so that an exit can let them end.
struct Swaps {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  int waiting = 0;
};
Swaps& swaps() {
  static Swaps instance;
  return instance;
}

class SwapInProgress {
 public:
  SwapInProgress() {
    std::lock_guard lock(swaps().mutex);
    ++swaps().running;
  }
  ~SwapInProgress() {
    {
      std::lock_guard lock(swaps().mutex);
      --swaps().running;
    }
    swaps().ended.notify_all();
  }
  SwapInProgress(const SwapInProgress&) = delete;
  SwapInProgress& operator=(const SwapInProgress&) = delete;
};

// Only one install or start-up clean-up at a time works beside an install folder, also across
// copies of the program: an exclusive lock on the folder itself, let go when the process ends.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, bool wait)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) locked_ = true;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Why the install cannot write `folder` (named `what` for the user), or none when it can.
std::optional<std::string> unwritable(const fs::path& folder, std::string_view what) {
  if (::access(folder.c_str(), W_OK | X_OK) == 0) return std::nullopt;
  const int error = errno;
  if (error == EACCES || error == EPERM) {
    return fmt::format(
        "没有写入{} {} 的权限，无法安装更新；请用有写权限的账户运行本程序，或手动安装新版本", what,
        folder.string());
  }
  if (error == EROFS) {
    return fmt::format("{} {} 位于只读文件系统上，无法安装更新；请手动安装新版本", what,
                       folder.string());
  }
  return fmt::format("无法写入{} {} ({})，无法安装更新；请手动安装新版本", what, folder.string(),
                     std::strerror(error));
}

}  // namespace

Result<void> install_package(std::span<const std::uint8_t> package, const fs::path& install_dir_in,
                             const InstallLimits& limits, const SwapStepHook& before_step) {
  std::error_code error;
  const fs::path install_dir = fs::canonical(install_dir_in, error);
  if (error || !fs::is_directory(install_dir)) {
    return fail(fmt::format("安装目录不存在: {}", install_dir_in.string()));
  }
  const fs::path parent = install_dir.parent_path();
  // The new files are prepared beside the install folder, so its parent must be writable too.
  for (const auto& [folder, what] :
       {std::pair{install_dir, "安装目录"}, std::pair{parent, "安装目录所在的文件夹"}}) {
    if (auto reason = unwritable(folder, what)) return fail(*reason);
  }
  const FolderLock lock(install_dir, true);

  auto staging = make_private_folder(install_dir, "update");
  if (!staging) return fail(staging.error());
  auto result = extract(package, *staging, limits);
  bool backup_needed = false;
  if (result) {
    auto backup = make_private_folder(install_dir, "old");
    if (!backup) {
      result = fail(backup.error());
    } else {
      const SwapInProgress swapping;
      result = write_journal(install_dir, *staging, *backup);
      if (result) result = swap_in(*staging, *backup, install_dir, before_step, backup_needed);
      // A swap that could not be undone is finished at the next start, from the journal and the
      // two folders it names.
      if (!backup_needed) {
        remove_journal(install_dir);
        fs::remove_all(*backup, error);
      }
    }
  }
  if (!backup_needed) fs::remove_all(*staging, error);
  if (!result) return fail(fmt::format("安装更新失败: {}", result.error()));
  return {};
}

Result<bool> finish_interrupted_install(const fs::path& install_dir_in) {
  std::error_code error;
  const fs::path install_dir = fs::canonical(install_dir_in, error);
  if (error) return fail(fmt::format("安装目录不存在: {}", install_dir_in.string()));
  const FolderLock lock(install_dir, false);
  // Another copy of the program is installing right now: what lies beside the folder is its own.
  if (!lock.locked()) return false;

  bool finished = false;
  if (auto journal = read_journal(install_dir)) {
    const auto& [staging, backup] = *journal;
    SwapSteps steps(staging, backup, install_dir, {});
    for (const auto& name : entry_names(staging)) {
      if (auto moved = steps.forward(name); !moved) {
        return fail(fmt::format("无法完成上次被中断的更新安装: {}", moved.error()));
      }
    }
    (void)fsync_path(install_dir, true);
    finished = true;
  }
  remove_journal(install_dir);
  // What interrupted installs left: staging and backup folders and a journal's draft.
  const std::string own = fmt::format(".{}.", install_dir.filename().string());
  for (const auto& name : entry_names(install_dir.parent_path())) {
    const std::string text = name.string();
    if (text.starts_with(own + "update-") || text.starts_with(own + "old-") ||
        text == own + "swap.tmp") {
      fs::remove_all(install_dir.parent_path() / name, error);
    }
  }
  return finished;
}

std::optional<bool> wait_for_swaps(std::chrono::milliseconds limit,
                                   const std::function<void()>& on_wait) {
  std::unique_lock lock(swaps().mutex);
  if (swaps().running == 0) return std::nullopt;
  if (on_wait) {
    lock.unlock();
    on_wait();
    lock.lock();
  }
  ++swaps().waiting;
  const bool ended = swaps().ended.wait_for(lock, limit, [] { return swaps().running == 0; });
  --swaps().waiting;
  return ended;
}

int swap_waiters() {
  std::lock_guard lock(swaps().mutex);
  return swaps().waiting;
}

}  // namespace kuvra::app::update
