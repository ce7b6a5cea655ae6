/*
 * Moves the entries of a staged update into an install folder, one name at a time, so that a
 * failed or interrupted swap can be rolled back or finished later. SwapSteps::forward puts each
 * staged entry in place after setting the current one aside in the backup folder. backward
 * reverses that. swap_in runs forward over every staged name and, on the first failure, runs
 * backward in reverse order. A process-wide counter, raised and lowered by SwapInProgress, lets
 * wait_for_swaps hold an exit until running swaps end. The journal records the staging and backup
 * folder suffixes so that start-up recovery can find them again.
 */
#include "main/update/install_swap.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "main/update/install_files.hpp"

namespace kuvra::app::update {

namespace {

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

}  // namespace

std::optional<bool> wait_for_swaps(std::chrono::milliseconds limit,
                                   const std::function<void()>& on_wait) {
  std::unique_lock lock(swaps().mutex);
  // No swap is running: none is returned, so the caller can tell "nothing to wait for" apart from
  // "waited".
  if (swaps().running == 0) return std::nullopt;
  if (on_wait) {
    // on_wait runs without the mutex held. The predicate below re-reads running, so a swap that
    // ends meanwhile is still seen.
    lock.unlock();
    on_wait();
    lock.lock();
  }
  ++swaps().waiting;
  // False when the limit passes while a swap still runs.
  const bool ended = swaps().ended.wait_for(lock, limit, [] { return swaps().running == 0; });
  --swaps().waiting;
  return ended;
}

int swap_waiters() {
  std::lock_guard lock(swaps().mutex);
  return swaps().waiting;
}

namespace detail {

SwapInProgress::SwapInProgress() {
  std::lock_guard lock(swaps().mutex);
  ++swaps().running;
}

SwapInProgress::~SwapInProgress() {
  {
    std::lock_guard lock(swaps().mutex);
    --swaps().running;
  }
  // Notified after the lock is dropped, so woken waiters do not block on the mutex at once.
  swaps().ended.notify_all();
}

namespace {

bool both_files(const fs::path& a, const fs::path& b) {
  struct stat first {
  }, second{};
  // Only when both are regular files is the current one hard-linked aside, so the name stays
  // present until the rename replaces it.
  return present(a, &first) && present(b, &second) && S_ISREG(first.st_mode) &&
         S_ISREG(second.st_mode);
}

}  // namespace

SwapSteps::SwapSteps(fs::path staging, fs::path backup, fs::path install_dir, SwapStepHook hook)
    : staging_(std::move(staging)),
      backup_(std::move(backup)),
      install_dir_(std::move(install_dir)),
      hook_(std::move(hook)) {}

Result<void> SwapSteps::forward(const fs::path& name) {
  const fs::path current = install_dir_ / name, old = backup_ / name, next = staging_ / name;
  // An entry already gone from staging was moved by an earlier run, which makes forward repeatable
  // when recovery redoes a swap.
  if (!present(next)) return {};
  // If the backup already holds this name, an earlier interrupted run saved the original, and it
  // is not set aside again.
  if (present(current) && !present(old)) {
    if (auto moved = set_aside(current, old, both_files(current, next)); !moved) return moved;
  }
  return step(name, [&] { return ::rename(next.c_str(), current.c_str()); });
}

Result<void> SwapSteps::backward(const fs::path& name) {
  const fs::path current = install_dir_ / name, old = backup_ / name, next = staging_ / name;
  // The new entry is still in place and staging lacks it, so it goes back to staging. It is
  // hard-linked when both it and the backup copy are regular files.
  if (!present(next) && present(current)) {
    if (auto moved = set_aside(current, next, both_files(current, old)); !moved) return moved;
  }
  // Without a backup copy the name did not exist before, so after the new entry is moved out
  // nothing is restored.
  if (!present(old)) return {};
  return step(name, [&] { return ::rename(old.c_str(), current.c_str()); });
}

Result<void> SwapSteps::set_aside(const fs::path& from, const fs::path& to, bool keep_in_place) {
  const fs::path name = from.filename();
  if (keep_in_place) {
    auto linked = step(name, [&] { return ::link(from.c_str(), to.c_str()); });
    // A file system without hard links moves the file instead.
    if (linked || !present(from) || present(to)) return linked;
  }
  return step(name, [&] { return ::rename(from.c_str(), to.c_str()); });
}

template <typename Call>
Result<void> SwapSteps::step(const fs::path& name, Call call) {
  // The hook sees a 1-based count before every file-system call; for example, the third link or
  // rename in a swap reports 3.
  call_hook();
  if (call() != 0) return fail(fmt::format("{}: {}", name.string(), errno_text()));
  return {};
}

void SwapSteps::call_hook() {
  ++count_;
  if (hook_) hook_(count_);
}

Result<void> swap_in(const fs::path& staging, const fs::path& backup, const fs::path& install_dir,
                     const SwapStepHook& hook, bool& backup_needed) {
  const std::set<fs::path> names = entry_names(staging);
  SwapSteps steps(staging, backup, install_dir, hook);
  std::vector<fs::path> touched;
  std::string failure;
  for (const auto& name : names) {
    // The name is recorded before its step, so backward also undoes a partly done step for the
    // failing name.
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
  // Undone newest first, so each name is restored in the reverse of the order it was changed.
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
    if (!steps.backward(*it)) restored = false;
  }
  (void)fsync_path(install_dir, true);
  if (!restored) {
    // Tells the caller the backup folder still holds original files and must not be removed.
    backup_needed = true;
    return fail(fmt::format("替换程序文件失败 ({})，且未能完全恢复原有文件；原有文件保存在 {}",
                            failure, backup.string()));
  }
  return fail(fmt::format("替换程序文件失败 ({})，原有文件已恢复", failure));
}

namespace {

// What follows the install folder's own prefix in `folder`'s name.
std::string own_suffix(const fs::path& install_dir, const fs::path& folder) {
  // The folder's name must begin with the prefix; a shorter name makes substr throw.
  return folder.filename().string().substr(own_prefix(install_dir).size());
}

// Longer than any journal this install writes: a longer file is not one of them.
constexpr size_t kJournalMax = 64;

}  // namespace

Result<void> write_journal(const fs::path& install_dir, const SwapFolders& folders) {
  const fs::path journal = journal_path(install_dir);
  const fs::path draft = journal_draft_path(install_dir);
  // Example: "update-Ab12Cd\nold-Xy34Zw\n" is 25 bytes, well under kJournalMax.
  const std::string text = fmt::format("{}\n{}\n", own_suffix(install_dir, folders.staging),
                                       own_suffix(install_dir, folders.backup));
  const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("无法写入 {}: {}", draft.string(), errno_text()));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  const std::string cause = written ? "" : errno_text();
  ::close(fd);
  // Renaming a fully written and synced draft makes the journal appear whole or not at all.
  if (!written || ::rename(draft.c_str(), journal.c_str()) != 0) {
    const std::string why = written ? errno_text() : cause;
    ::unlink(draft.c_str());
    return fail(fmt::format("无法写入 {}: {}", journal.string(), why));
  }
  // The parent is flushed so the rename itself survives a crash.
  return fsync_path(install_dir.parent_path(), true);
}

void remove_journal(const fs::path& install_dir) {
  ::unlink(journal_path(install_dir).c_str());
  (void)fsync_path(install_dir.parent_path(), true);
}

namespace {

// The journal's text, read without following a link and without waiting on a planted pipe.
Result<std::optional<std::string>> journal_text(const fs::path& journal) {
  // O_NONBLOCK keeps opening a FIFO from blocking until a writer appears.
  const int fd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) return fail(errno == ELOOP ? "它是符号链接" : errno_text());
  struct stat info {};
  // One byte more than kJournalMax is read, so a file that is too long still returns text that
  // fails the format check in read_journal.
  std::string text(kJournalMax + 1, '\0');
  ssize_t length = -1;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
    length = ::read(fd, text.data(), text.size());
  }
  // If fstat fails, info stays zeroed and the file counts as not regular.
  const bool regular = S_ISREG(info.st_mode);
  const std::string cause = length < 0 ? errno_text() : "";
  ::close(fd);
  if (!regular) return fail("它不是普通文件");
  if (length < 0) return fail(cause);
  text.resize(static_cast<size_t>(length));
  return std::optional<std::string>(std::move(text));
}

// The folder named `suffix` of `role` beside the install folder, when that is a real folder (no
// link) holding only what an extraction makes (files and folders) where it is the staging.
Result<fs::path> journal_folder(const fs::path& install_dir, std::string_view suffix,
                                std::string_view role) {
  const fs::path folder =
      install_dir.parent_path() / (own_prefix(install_dir) + std::string(suffix));
  struct stat info {};
  if (!present(folder, &info) || !S_ISDIR(info.st_mode)) {
    return fail(fmt::format("它所指的 {} 不存在或不是文件夹", folder.filename().string()));
  }
  if (role == kStagingRole) {
    for (const auto& name : entry_names(folder)) {
      // A staging folder holding links, devices or pipes is refused, because forward would move
      // them into the install.
      if (!present(folder / name, &info) || !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode))) {
        return fail(fmt::format("{} 中的 {} 不是普通文件或文件夹", folder.filename().string(),
                                name.string()));
      }
    }
  }
  return folder;
}

}  // namespace

Result<std::optional<SwapFolders>> read_journal(const fs::path& install_dir) {
  auto text = journal_text(journal_path(install_dir));
  if (!text) return fail(text.error());
  if (!*text) return std::optional<SwapFolders>();
  const std::string_view whole = **text;
  const size_t first_end = whole.find('\n');
  const std::string_view staging = whole.substr(0, first_end);
  const std::string_view rest =
      first_end == std::string_view::npos ? std::string_view() : whole.substr(first_end + 1);
  const std::string_view backup = rest.substr(0, rest.find('\n'));
  // Requires exactly one newline after the backup line and nothing after it; a missing final
  // newline or any extra line is refused.
  if (!is_own_suffix(staging, kStagingRole) || !is_own_suffix(backup, kBackupRole) ||
      rest.size() != backup.size() + 1) {
    return fail("内容不完整或不是本程序写下的");
  }
  auto staging_folder = journal_folder(install_dir, staging, kStagingRole);
  if (!staging_folder) return fail(staging_folder.error());
  auto backup_folder = journal_folder(install_dir, backup, kBackupRole);
  if (!backup_folder) return fail(backup_folder.error());
  return std::optional<SwapFolders>(SwapFolders{*staging_folder, *backup_folder});
}

}  // namespace detail
}  // namespace kuvra::app::update
