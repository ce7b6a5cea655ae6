#pragma once
// The second half of an install: the staged top-level entries renamed into the install folder one
// by one, the old ones moved aside into a backup folder, with the journal beside the folder that
// lets a swap cut off by the end of the process be finished at the next start.
#include <filesystem>
#include <optional>
#include <set>

#include "common/result.hpp"
#include "main/update/package_install.hpp"

namespace kuvra::app::update::detail {

namespace fs = std::filesystem;

// The swap's steps, each of them one link or rename, with a hook that tests stop the program at.
class SwapSteps {
 public:
  SwapSteps(fs::path staging, fs::path backup, fs::path install_dir, SwapStepHook hook);

  // Puts the staged `name` in place, its old entry aside. Each state that a cut leaves is picked
  // up where it stands, so a later run finishes the same way. A file replaces a file in one
  // rename (the old one kept by a second link first): the program's executable is never missing.
  Result<void> forward(const fs::path& name);
  // The reverse of `forward`, from whatever state it left.
  Result<void> backward(const fs::path& name);
  // The hook's turn after the last step, before the swap is marked done.
  void done() { call_hook(); }

 private:
  Result<void> set_aside(const fs::path& from, const fs::path& to, bool keep_in_place);
  template <typename Call>
  Result<void> step(const fs::path& name, Call call);
  void call_hook();

  fs::path staging_, backup_, install_dir_;
  SwapStepHook hook_;
  int count_ = 0;
};

// Renames the staged top-level entries into place, moving each old one aside first. On a failure
// every step taken is undone in reverse order; `backup_needed` tells when that did not fully work,
// so the old files in `backup` are all the user has left.
Result<void> swap_in(const fs::path& staging, const fs::path& backup, const fs::path& install_dir,
                     const SwapStepHook& hook, bool& backup_needed);

// The staging and backup folders of one install, as its journal names them.
struct SwapFolders {
  fs::path staging;
  fs::path backup;
};

// The journal records the two folders by what follows the install folder's own prefix, so any
// folder name can be recorded; it is written whole (draft, flush, rename) before the first step.
Result<void> write_journal(const fs::path& install_dir, const SwapFolders& folders);
void remove_journal(const fs::path& install_dir);
// None when there is no journal; an error, saying what was found, when it is not one this
// install wrote whole or names anything but two real folders of this install's own form.
Result<std::optional<SwapFolders>> read_journal(const fs::path& install_dir);

// Counts the swap in progress in this process for `wait_for_swaps` while it lives.
class SwapInProgress {
 public:
  SwapInProgress();
  ~SwapInProgress();
  SwapInProgress(const SwapInProgress&) = delete;
  SwapInProgress& operator=(const SwapInProgress&) = delete;
};

}  // namespace kuvra::app::update::detail
