// The start-up recovery: a swap cut off by the end of the process is finished from its journal,
// and what interrupted installs left beside the folder is removed. It only ever touches names in
// the exact form the installer makes, and a journal it cannot account for changes nothing.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/update/install_files.hpp"
#include "main/update/install_swap.hpp"
#include "main/update/package_install.hpp"

namespace kuvra::app::update {

namespace {

using namespace detail;

// Staging and backup folders and a journal's draft: what installs cut off before their swap, or
// after it, leave beside the folder. A user's own names that merely begin alike stay.
void remove_leftovers(const fs::path& install_dir) {
  const fs::path parent = install_dir.parent_path();
  const std::string prefix = own_prefix(install_dir);
  for (const auto& name : entry_names(parent)) {
    const std::string text = name.string();
    if (!text.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(text).substr(prefix.size());
    const fs::path path = parent / name;
    struct stat info {};
    if (!present(path, &info)) continue;
    std::error_code error;
    if ((is_own_suffix(suffix, kStagingRole) || is_own_suffix(suffix, kBackupRole)) &&
        S_ISDIR(info.st_mode)) {
      fs::remove_all(path, error);
    } else if (suffix == "swap.tmp" && S_ISREG(info.st_mode)) {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace

Result<bool> finish_interrupted_install(const fs::path& install_dir_in,
                                        std::chrono::milliseconds lock_wait) {
  std::error_code error;
  const fs::path install_dir = fs::canonical(install_dir_in, error);
  if (error) return fail(fmt::format("安装目录不存在: {}", install_dir_in.string()));
  // Another copy of the program is installing there: what lies beside the folder is its own until
  // it ends, and the folder may be half swapped until then.
  const FolderLock lock(install_dir, lock_wait);
  if (!lock.locked()) {
    return fail(
        fmt::format("另一个本程序仍在 {} 安装更新，未能检查上次的安装", install_dir.string()));
  }

  auto journal = read_journal(install_dir);
  if (!journal) {
    return fail(fmt::format("上次被中断的更新安装的记录 {} 无法使用 ({})，所有文件保持原样",
                            journal_path(install_dir).string(), journal.error()));
  }
  bool finished = false;
  if (*journal) {
    const auto& [staging, backup] = **journal;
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
  remove_leftovers(install_dir);
  return finished;
}

}  // namespace kuvra::app::update
