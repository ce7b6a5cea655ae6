#pragma once
// The self-update facility registered with the shell under "updater": configured by the
// compiled UpdaterSettings, it checks the release manifest, downloads and verifies a package, and
// installs it. Every failure is a text.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "main/update/http_fetch.hpp"
#include "main/update/manifest.hpp"
#include "main/update/package_install.hpp"
#include "shell/app.hpp"

namespace kuvra::app::update {

inline constexpr std::uint64_t kManifestCap = 1ull << 20;   // 1 MiB
inline constexpr std::uint64_t kPackageCap = 256ull << 20;  // 256 MiB

// What tests (and other installs) set apart from the compiled settings.
struct UpdaterOptions {
  HttpOptions http;                   // the CA file: empty for the system's store
  std::filesystem::path install_dir;  // empty: the program's own folder
  std::string platform;               // empty: this build's platform
  // The program's file name in the install folder, checked in each package before the swap;
  // empty: the running program's own.
  std::filesystem::path program_name;
  InstallLimits limits;
  std::uint64_t manifest_cap = kManifestCap;
  std::uint64_t package_cap = kPackageCap;
  // The manifest is small: all of it within this time, or the check fails.
  std::chrono::milliseconds manifest_time_limit{std::chrono::seconds(60)};
  // The package must bring this many bytes a second over each window of http.low_speed_time
  // (32 kbit/s; less when its announced size arrives within the overall limit at a lower rate),
  // and all of it must arrive within the time that the cap takes at package_plan_rate.
  std::uint64_t package_min_rate = 4 * 1024;
  std::uint64_t package_plan_rate = 64 * 1024;
  // Called before each step of an install's swap (tests stop the program there).
  SwapStepHook before_swap_step;
  // How the program starts anew after an install; empty: the shell's restart. Returns only when
  // the restart failed.
  std::function<Result<void>(const shell::AppHandle&)> restart;
};

struct UpdaterComponent {
  shell::UpdaterSettings settings;
  UpdaterOptions options;
};

// The facility's update record: what was found, and how to fetch and check its package.
using UpdateRecord = Release;

// Called for every received piece: its size and the total announced by the server, if any.
using ProgressHandler =
    std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Obtains the configured updater: the endpoint, the public key and the running version.
  static Result<Updater> create(const UpdaterComponent& component, const shell::AppHandle& app);

  // No update (none) when the published version is not strictly newer than ours.
  Result<std::optional<UpdateRecord>> check() const;
  // Answers the package only when it verified against the configured key.
  Result<Bytes> download(const UpdateRecord& update, const ProgressHandler& on_progress) const;
  // Installs verified package bytes into the program folder.
  Result<void> install(const Bytes& package) const;
  // Starts the program anew; returns only on failure.
  Result<void> restart() const;

 private:
  Updater() = default;
  // The signature's kind and key, its signed trusted comment, and the version and platform named
  // there: all that the manifest alone can show.
  Result<void> check_signature(const UpdateRecord& update) const;
  // The package's time limit: the cap at the planned rate, in whole minutes from two on.
  std::chrono::milliseconds package_time_limit() const;
  std::string endpoint_;
  MinisignPublicKey key_;
  SemVer current_;
  UpdaterOptions options_;
  std::optional<shell::AppHandle> app_;
};

}  // namespace kuvra::app::update
