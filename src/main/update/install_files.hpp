#pragma once
// What the install's parts share: file helpers that never follow a link, the names the installer
// gives what it makes beside an install folder, and the lock on that folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kuvra::app::update::detail {

namespace fs = std::filesystem;

// The current errno in the user's words where the user can act on it, else the system's text.
std::string errno_text();
// The same for a given error number; none for causes the user cannot act on.
const char* known_cause(int error);

Result<void> fsync_path(const fs::path& path, bool directory);
// Whether `path` exists as it stands (a link is not followed).
bool present(const fs::path& path, struct stat* info = nullptr);
std::set<fs::path> entry_names(const fs::path& folder);

// The installer's own names beside an install folder NAME: the staging folder
// ".NAME.update-XXXXXX", the backup folder ".NAME.old-XXXXXX" (XXXXXX: six letters or digits, as
// mkdtemp makes them), the journal ".NAME.swap" and its draft ".NAME.swap.tmp".
inline constexpr std::string_view kStagingRole = "update";
inline constexpr std::string_view kBackupRole = "old";
std::string own_prefix(const fs::path& install_dir);
fs::path journal_path(const fs::path& install_dir);
fs::path journal_draft_path(const fs::path& install_dir);
// Whether `suffix` (what follows the prefix) is exactly "ROLE-XXXXXX" in the installer's form.
bool is_own_suffix(std::string_view suffix, std::string_view role);
// A new private folder of `role` beside `install_dir`, on the same file system so renames work.
Result<fs::path> make_private_folder(const fs::path& install_dir, std::string_view role);

// Only one install or start-up recovery at a time works beside an install folder, also across
// copies of the program: an exclusive lock on the folder itself, let go when the process ends.
// Waits for it without bound (none) or for at most `wait`.
class FolderLock {
 public:
  FolderLock(const fs::path& folder, std::optional<std::chrono::milliseconds> wait);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace kuvra::app::update::detail
