/*
 * Shared helpers for the installer. They build user-facing error texts from errno, flush a path to
 * disk, test and list paths without following links, and make the installer's names and private
 * folders beside an install folder. The FolderLock holds an exclusive flock on the install folder.
 * With a time limit it polls for the lock, and a process-wide counter records how many
 * constructors are waiting, which install_lock_waiters reads.
 */
#include "main/update/install_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "main/update/package_install.hpp"

namespace kuvra::app::update {

namespace {
// Counts FolderLock constructors currently inside the polling loop; read without a lock.
std::atomic<int> lock_waiting{0};
}  // namespace

int install_lock_waiters() { return lock_waiting.load(); }

namespace detail {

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
  // errno is copied first so that the text describes the failed call and not anything run
  // afterwards.
  const int error = errno;
  const char* known = known_cause(error);
  return known != nullptr ? known : std::strerror(error);
}

Result<void> fsync_path(const fs::path& path, bool directory) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (directory ? O_DIRECTORY : 0));
  if (fd < 0) return fail(fmt::format("无法打开 {}: {}", path.string(), errno_text()));
  const int synced = ::fsync(fd);
  // The text is taken before close, which may change errno.
  const std::string error = synced != 0 ? errno_text() : "";
  ::close(fd);
  if (synced != 0) return fail(fmt::format("无法写入磁盘 {}: {}", path.string(), error));
  return {};
}

bool present(const fs::path& path, struct stat* info) {
  struct stat own {};
  return ::lstat(path.c_str(), info != nullptr ? info : &own) == 0;
}

std::set<fs::path> entry_names(const fs::path& folder) {
  std::set<fs::path> names;
  std::error_code error;
  // A folder that cannot be opened, or a listing error partway through, yields the names gathered
  // so far, possibly none.
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    names.insert(it->path().filename());
  }
  return names;
}

std::string own_prefix(const fs::path& install_dir) {
  return fmt::format(".{}.", install_dir.filename().string());
}

fs::path journal_path(const fs::path& install_dir) {
  return install_dir.parent_path() / (own_prefix(install_dir) + "swap");
}

fs::path journal_draft_path(const fs::path& install_dir) {
  return install_dir.parent_path() / (own_prefix(install_dir) + "swap.tmp");
}

bool is_own_suffix(std::string_view suffix, std::string_view role) {
  constexpr size_t kRandom = 6;  // mkdtemp's XXXXXX
  // Example: role "old" needs exactly 3 + 1 + 6 = 10 characters, such as "old-a1B2c3"; "old-a1B2c"
  // or "old_a1B2c3" is rejected.
  if (suffix.size() != role.size() + 1 + kRandom || !suffix.starts_with(role) ||
      suffix[role.size()] != '-') {
    return false;
  }
  for (const char c : suffix.substr(role.size() + 1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<fs::path> make_private_folder(const fs::path& install_dir, std::string_view role) {
  std::string pattern =
      (install_dir.parent_path() / fmt::format("{}{}-XXXXXX", own_prefix(install_dir), role))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("无法创建临时文件夹 {}: {}", pattern, errno_text()));
  }
  return fs::path(pattern);
}

FolderLock::FolderLock(const fs::path& folder, std::optional<std::chrono::milliseconds> wait)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_ < 0) return;
  // Without a limit the call blocks in flock until the holder lets go.
  if (!wait) {
    locked_ = ::flock(fd_, LOCK_EX) == 0;
    return;
  }
  // Any failure other than contention (for example EINTR or a bad descriptor) ends the attempt at
  // once with locked_ false, without waiting.
  if ((locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) || errno != EWOULDBLOCK) return;
  // flock has no time limit of its own: the holder is asked again in short steps.
  ++lock_waiting;
  const auto deadline = std::chrono::steady_clock::now() + *wait;
  // Polls every 20 ms. With a zero wait, one more try still happens before the deadline check ends
  // the loop.
  while (!(locked_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  --lock_waiting;
}

FolderLock::~FolderLock() {
  // Closing the descriptor releases the flock. A descriptor that never got the lock is closed as
  // well.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace detail
}  // namespace kuvra::app::update
