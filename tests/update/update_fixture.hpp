#pragma once
// Fixtures of the update suites: temporary folders, tar.gz packages made with libarchive, minisign
// keys and signatures made at test time, a loopback HTTPS release server, and the program's update
// routines in a shell with the headless host.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "main/update/update.hpp"
#include "shell/headless_host.hpp"

namespace kuvra::app::update::testing {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, std::string_view content);
Bytes as_bytes(std::string_view text);
// Runs a shell command; the exit status.
int run_command(const std::string& command);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
  std::string path;
  std::string content;  // files: the bytes; links: the target
  Kind kind = Kind::File;
  unsigned mode = 0644;
};
Bytes make_tar_gz(const std::vector<TarEntry>& entries);

// Every path under `root` (relative) with its content ("<dir>" for folders), for before/after
// checks.
std::map<std::string, std::string> snapshot(const fs::path& root);

class ReleaseServer {
 public:
  static constexpr const char* kManifestPath = "/ulvo_monitor/latest.json";

  ReleaseServer();
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  std::string url(std::string_view path) const;
  int port() const { return port_; }
  const fs::path& ca_file() const { return ca_file_; }
  // The configured-key form (the public key file as one base64 text) of key 0 or 1.
  std::string public_key_setting(int key = 0) const;

  // A minisign signature file of `data` by key 0 or 1 (legacy: the unhashed "Ed" kind), its
  // trusted comment naming `version` and `platform` (empty: this build's).
  std::string sign(const Bytes& data, int key = 0, bool legacy = false,
                   const std::string& version = "1.3.0", const std::string& platform = "") const;

  // Serves `data` at /packages/<name>.
  void put_package(const std::string& name, const Bytes& data);
  void put_file(const std::string& path, std::string_view data);
  // Writes the manifest served at the endpoint.
  void put_manifest(const nlohmann::json& manifest);
  // A manifest naming /packages/<name> for this platform, signed by `signature`.
  nlohmann::json manifest(const std::string& version, const std::string& name,
                          const std::string& signature,
                          std::optional<std::string> notes = std::nullopt) const;
  // Puts the package, signs it with key 0 and publishes it as `version`.
  void publish(const std::string& version, const Bytes& package,
               std::optional<std::string> notes = std::nullopt,
               const std::string& name = "kuvra_monitor.tar.gz");

  void set_routes(const nlohmann::json& routes);
  // The folder the server answers from, and a key pair's secret file (for the release tool).
  const fs::path& root() const { return root_; }
  fs::path secret_key(int key = 0) const;
  std::vector<std::string> requests() const;

 private:
  TempDir dir_;
  fs::path root_;
  fs::path ca_file_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The program's update routines in a shell with the headless host, its updater pointed at the
// release server. A restart is recorded instead of done.
class UpdateApp {
 public:
  struct Options {
    fs::path install_dir;
    std::string version = "1.0.0";
    int key = 0;
    std::string endpoint;  // empty: the server's manifest
    UpdaterOptions updater;
  };
  UpdateApp(const ReleaseServer& server, Options options);
  ~UpdateApp();

  shell::HeadlessHost& host() { return *host_; }
  shell::AppHandle handle() const;
  Result<nlohmann::ordered_json> invoke(const std::string& command,
                                        std::chrono::milliseconds wait = std::chrono::seconds(60));
  // Starts "install_update" without waiting for an answer (success gives none); the call's id.
  std::string start_install();
  bool wait_for_restart(std::chrono::milliseconds wait = std::chrono::seconds(60));
  // "install_update" to its end: success once it restarted, else its rejection text.
  Result<void> install(std::chrono::milliseconds wait = std::chrono::seconds(60));
  int restarts() const { return restarts_; }
  std::shared_ptr<PendingUpdate> pending() const { return pending_; }
  size_t count(const std::string& event) const { return host_->events(event).size(); }

 private:
  std::shared_ptr<shell::HeadlessHost> host_;
  std::shared_ptr<PendingUpdate> pending_;
  std::optional<shell::App> app_;
  std::mutex mutex_;
  std::condition_variable restarted_;
  std::atomic<int> restarts_{0};
  std::atomic<int> installs_{0};
};

// Runs an install of `package` into `program` in a child process that ends before swap step
// `step`, as a power cut would; false when it did not get there.
bool cut_install(const Bytes& package, const fs::path& program, int step);

// The old program in a folder "program" under `root`: what each install test starts from.
fs::path make_old_program(const fs::path& root);

}  // namespace kuvra::app::update::testing
