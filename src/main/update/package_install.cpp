#include "main/update/package_install.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "main/update/install_files.hpp"
#include "main/update/install_swap.hpp"
#include "main/update/package_extract.hpp"
#include "main/update/program_check.hpp"

namespace kuvra::app::update {

namespace fs = std::filesystem;
using namespace detail;

namespace {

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
                             const InstallLimits& limits, const SwapStepHook& before_step,
                             const fs::path& program) {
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
  const FolderLock lock(install_dir, std::nullopt);
  // A journal left there names the only copies of files a cut-off swap moved; a new install would
  // replace it, and the next start would remove them as leftovers.
  if (present(journal_path(install_dir))) {
    return fail(
        fmt::format("安装更新失败: 上次被中断的更新安装尚未完成 (见 {})，请先重新启动本程序",
                    journal_path(install_dir).string()));
  }

  auto staging = make_private_folder(install_dir, kStagingRole);
  if (!staging) return fail(staging.error());
  auto result = extract_package(package, *staging, limits);
  // The restart runs the new program: one that cannot start is never put in place.
  if (result && !program.empty() && present(*staging / program)) {
    result = check_program_file(*staging / program, program.string());
  }
  bool backup_needed = false;
  if (result) {
    auto backup = make_private_folder(install_dir, kBackupRole);
    if (!backup) {
      result = fail(backup.error());
    } else {
      const SwapInProgress swapping;
      result = write_journal(install_dir, {*staging, *backup});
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

}  // namespace kuvra::app::update
