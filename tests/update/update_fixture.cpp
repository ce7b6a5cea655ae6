/*
 * Builds the test helpers of the update suites: file reading and writing, temporary folders that
 * are removed even when a test made them read-only, tar.gz packages built in memory with
 * libarchive, and a release server in a child process. ReleaseServer creates a throwaway TLS
 * certificate and two minisign key pairs with the openssl and minisign tools, then spawns a Python
 * HTTPS server over its TempDir and reads the port from a file the server is told to write. Tests
 * then place packages, manifests and a routes file under that folder and read back its request
 * log. UpdateApp builds a shell app whose updater trusts that certificate and counts restarts.
 * cut_install and make_old_program prepare the install scenarios.
 */
#include "update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../shell/test_support.hpp"

// Declared so posix_spawn can hand the test's own environment to the server process.
extern char** environ;

namespace kuvra::app::update::testing {

// In one bulk copy: a character at a time takes seconds for a sanitizer build's program.
std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string: the copy inserts nothing and only sets
  // failbit on the output stream.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_file(const fs::path& path, std::string_view content) {
  // Parent folders are made first, so a test can write at any depth; trunc replaces an existing
  // file.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

Bytes as_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

int run_command(const std::string& command) {
  // std::system runs the command through the shell. A child that died by a signal is not
  // WIFEXITED, so it maps to -1, which no exit code can be.
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TempDir::TempDir() {
  // mkdtemp rewrites the six X characters in place and creates the folder, so the pattern buffer
  // becomes the folder's path.
  std::string pattern = (fs::temp_directory_path() / "kuvra-update-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Every call here takes an error_code, so the destructor does not throw; the walk stops at the
  // first error.
  std::error_code error;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = fs::recursive_directory_iterator(path_, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Symlinks are not followed, so permissions are added only inside the tree and never to a
    // link's target.
    if (it->is_directory(error) && !it->is_symlink(error))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  // The iterator does not visit the root itself, so its own permissions are restored separately.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path_, error);
}

// Writes a gzip-compressed pax tar of the entries, in order, into a byte vector.
Bytes make_tar_gz(const std::vector<TarEntry>& entries) {
  Bytes out;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* user, const void* data, size_t length) -> la_ssize_t {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<Bytes*>(user)->insert(static_cast<Bytes*>(user)->end(), bytes, bytes + length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      // Typed as a regular file but carrying a hardlink target; its size stays zero, so no data
      // follows the header.
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case TarEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
      case TarEntry::Kind::CharDevice:  // /dev/null's numbers
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case TarEntry::Kind::BlockDevice:  // the first disk's
        archive_entry_set_filetype(entry, AE_IFBLK);
        archive_entry_set_rdevmajor(entry, 8);
        archive_entry_set_rdevminor(entry, 0);
        break;
    }
    archive_write_header(writer, entry);
    // Only regular files have a size set, so only they are followed by their content.
    if (e.kind == TarEntry::Kind::File)
      archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Close must come before free and before returning, since it flushes the gzip trailer into out.
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// Keys are relative paths in a sorted map, so two snapshots compare equal only when both the set
// of paths and every content match. The symlink test comes first, so a link to a folder is
// recorded as its target and not descended into.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const auto relative = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      tree[relative] = "<link " + fs::read_symlink(it->path()).string() + ">";
    else if (it->is_directory())
      tree[relative] = "<dir>";
    else
      tree[relative] = read_file(it->path());
  }
  return tree;
}

namespace {

void run_or_throw(const std::string& command) {
  if (run_command(command) != 0) throw std::runtime_error("command failed: " + command);
}

// The original variant uses the standard alphabet with padding, as minisign files do.
std::string base64(std::string_view data) {
  std::string out(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                    data.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

// The certificate, the keys, the routes file and the log must exist before the spawn, because the
// server is given their paths at start.
ReleaseServer::ReleaseServer() {
  const fs::path dir = dir_.path();
  root_ = dir / "www";
  // One folder holds the manifest at kManifestPath, the other the packages put_package writes.
  fs::create_directories(root_ / "ulvo_monitor");
  fs::create_directories(root_ / "packages");
  ca_file_ = dir / "cert.pem";
  // A throwaway certificate for 127.0.0.1 and two throwaway minisign key pairs; nothing is kept.
  run_or_throw(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
      dir.string()));
  // -W makes keys without a password, so later signing needs no input; -f overwrites.
  for (int key = 0; key < 2; ++key) {
    run_or_throw(
        fmt::format("minisign -G -W -f -p {0}/key{1}.pub -s {0}/key{1}.sec >/dev/null 2>&1",
                    dir.string(), key));
  }
  // An empty routes object is the state the tests return to before each case.
  write_file(dir / "routes.json", "{}");
  write_file(dir / "requests.log", "");
  const std::string script = KUVRA_UPDATE_TEST_DIR "/release_server.py";
  std::vector<std::string> args = {"/usr/bin/python3",
                                   script,
                                   "--cert",
                                   (dir / "cert.pem").string(),
                                   "--key",
                                   (dir / "key.pem").string(),
                                   "--root",
                                   root_.string(),
                                   "--routes",
                                   (dir / "routes.json").string(),
                                   "--log",
                                   (dir / "requests.log").string(),
                                   "--port-file",
                                   (dir / "port").string()};
  // The char pointers point into args' strings, so args must live until the spawn call;
  // posix_spawn needs the closing null.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start the release server");
  }
  // Polls up to 200 times at 25 ms, about 5 s, for the server to write its port.
  for (int i = 0; i < 200 && !fs::exists(dir / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!fs::exists(dir / "port")) throw std::runtime_error("the release server did not start");
  // stoi reads the leading number of the file; text with no number throws.
  port_ = std::stoi(read_file(dir / "port"));
}

// SIGTERM and then waitpid reap the child before the members go; dir_ is removed after this body,
// once the server no longer uses it.
ReleaseServer::~ReleaseServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ReleaseServer::url(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", port_, path);
}

std::string ReleaseServer::public_key_setting(int key) const {
  // The whole public key file, comment line included, becomes one base64 text.
  return base64(read_file(dir_.path() / fmt::format("key{}.pub", key)));
}

std::string ReleaseServer::sign(const Bytes& data, int key, bool legacy, const std::string& version,
                                const std::string& platform) const {
  // The counter is shared by every server in the process, so no two signatures reuse a data file;
  // atomic for calls from several threads.
  static std::atomic<int> counter{0};
  const fs::path file = dir_.path() / fmt::format("signed-{}", counter++);
  write_file(file, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  // minisign writes the signature to the data file's name plus ".minisig"; -l asks for the legacy
  // kind, and -t sets the trusted comment naming version and platform.
  run_or_throw(fmt::format(
      "minisign -S {} -s {}/key{}.sec -m {} -t 'kuvra_monitor {} {} test release' >/dev/null 2>&1",
      legacy ? "-l" : "", dir_.path().string(), key, file.string(), version,
      platform.empty() ? this_platform() : platform));
  return read_file(file.string() + ".minisig");
}

fs::path ReleaseServer::secret_key(int key) const {
  return dir_.path() / fmt::format("key{}.sec", key);
}

void ReleaseServer::put_package(const std::string& name, const Bytes& data) {
  put_file("/packages/" + name,
           std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

void ReleaseServer::put_file(const std::string& path, std::string_view data) {
  // Written beside and renamed, so a request never sees half a file.
  const fs::path target = root_ / fs::path(path).relative_path();
  write_file(target.string() + ".tmp", data);
  fs::rename(target.string() + ".tmp", target);
}

void ReleaseServer::put_manifest(const nlohmann::json& manifest) {
  put_file(kManifestPath, manifest.dump());
}

nlohmann::json ReleaseServer::manifest(const std::string& version, const std::string& name,
                                       const std::string& signature,
                                       std::optional<std::string> notes) const {
  // The package address is absolute on this server, so the updater fetches it over the same
  // trusted TLS.
  nlohmann::json entry = {{"url", url("/packages/" + name)}, {"signature", signature}};
  nlohmann::json manifest = {{"version", version},
                             {"platforms", {{std::string(this_platform()), entry}}}};
  if (notes) manifest["notes"] = *notes;
  return manifest;
}

void ReleaseServer::publish(const std::string& version, const Bytes& package,
                            std::optional<std::string> notes, const std::string& name) {
  put_package(name, package);
  // Signed with key 0, not legacy, with a trusted comment naming this version and this build's
  // platform.
  put_manifest(manifest(version, name, sign(package, 0, false, version), std::move(notes)));
}

void ReleaseServer::set_routes(const nlohmann::json& routes) {
  // Written beside and renamed, as in put_file, so the server does not read a half-written routes
  // file.
  const fs::path file = dir_.path() / "routes.json";
  write_file(file.string() + ".tmp", routes.dump());
  fs::rename(file.string() + ".tmp", file);
}

std::vector<std::string> ReleaseServer::requests() const {
  std::vector<std::string> lines;
  // One entry per logged request, in the order the log holds them.
  std::istringstream in(read_file(dir_.path() / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

UpdateApp::UpdateApp(const ReleaseServer& server, Options options)
    : host_(std::make_shared<shell::HeadlessHost>()) {
  // Function-local static, so the assets outlive every app built from them.
  static const shell::testing::FixtureAssets assets{{{"/index.html", "x"}}};
  shell::ShellConfig config = shell::build_app_context(assets.table());
  config.identity.version = options.version;
  config.updater.endpoints = {options.endpoint.empty() ? server.url(ReleaseServer::kManifestPath)
                                                       : options.endpoint};
  config.updater.public_key = server.public_key_setting(options.key);

  // The caller's updater options are taken first; the CA file and install folder then override
  // whatever they held.
  UpdaterOptions updater = std::move(options.updater);
  updater.http.ca_file = server.ca_file();
  updater.install_dir = options.install_dir;
  // The count is raised under mutex_ before the notify, so wait_for_restart's predicate cannot
  // miss it.
  updater.restart = [this](const shell::AppHandle&) -> Result<void> {
    {
      std::lock_guard lock(mutex_);
      ++restarts_;
    }
    restarted_.notify_all();
    return {};
  };
  // The handler captures its own copy of the shared pointer, so the pending update lives as long
  // as the app that uses it.
  pending_ = make_pending_update();
  auto pending = pending_;
  auto built =
      shell::AppBuilder()
          .add_component(shell::kUpdaterComponent, make_updater_component(config.updater, updater))
          .invoke_handler([pending](shell::Invocation& call) {
            if (call.command == "check_update_cmd") {
              check_update_cmd(call, pending);
              return true;
            }
            if (call.command == "install_update") {
              install_update(call, pending);
              return true;
            }
            // Returning false leaves any other command to the shell.
            return false;
          })
          .build(std::move(config), host_);
  // A constructor cannot return a Result, so a build failure becomes an exception.
  if (!built) throw std::runtime_error(built.error());
  app_.emplace(std::move(*built));
}

// Members are destroyed in reverse order, which would leave app_ after mutex_ and restarted_;
// resetting it first stops the restart callback, which refers to this object, from outliving them.
UpdateApp::~UpdateApp() { app_.reset(); }

shell::AppHandle UpdateApp::handle() const { return app_->handle(); }

Result<nlohmann::ordered_json> UpdateApp::invoke(const std::string& command,
                                                 std::chrono::milliseconds wait) {
  return host_->invoke(command, nlohmann::ordered_json::object(), wait);
}

std::string UpdateApp::start_install() {
  // Ids run install-0, install-1 and so on per app, so replies to separate installs cannot be
  // confused.
  const std::string id = fmt::format("install-{}", installs_++);
  host_->send_from_page("main", nlohmann::json{{"type", "invoke"},
                                               {"id", id},
                                               {"cmd", "install_update"},
                                               {"args", nlohmann::json::object()}}
                                    .dump());
  return id;
}

Result<void> UpdateApp::install(std::chrono::milliseconds wait) {
  // Read before the install is sent, so a restart it causes counts as a rise.
  const int before = restarts_;
  const std::string id = start_install();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A successful install sends no reply, so the loop polls in 20 ms slices for either a restart or
  // a reply.
  while (std::chrono::steady_clock::now() < deadline) {
    if (restarts_ > before) return {};
    if (auto reply = host_->wait_for_reply(id, std::chrono::milliseconds(20))) {
      const auto& error = (*reply)["error"];
      // A reply holding a string error gives that text; any other reply is dumped as JSON.
      return fail(error.is_string() ? error.get<std::string>() : reply->dump());
    }
  }
  return fail("install_update neither restarted nor answered");
}

bool UpdateApp::wait_for_restart(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The predicate asks for any restart since the app was built, not one after this call.
  return restarted_.wait_for(lock, wait, [&] { return restarts_ > 0; });
}

// The install runs in a forked child, so ending it midway does not touch the test process.
bool cut_install(const Bytes& package, const fs::path& program, int step) {
  const pid_t child = ::fork();
  if (child == 0) {
    (void)install_package(package, program, {}, [step](int at) {
      // _exit skips the child's exit handlers and gtest state, leaving the files as they were just
      // before that step.
      if (at == step) ::_exit(0);
    });
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

fs::path make_old_program(const fs::path& root) {
  const fs::path program = root / "program";
  // Mode 0755 is set after the write, since write_file makes an ordinary file.
  write_file(program / "kuvra_monitor", "old program");
  fs::permissions(program / "kuvra_monitor", fs::perms(0755));
  write_file(program / "lib" / "libold.so", "old library");
  // A log file inside the program folder, which install tests expect to survive the swap.
  write_file(program / "logs" / "ulvo-monitor.log", "kept");
  return program;
}

}  // namespace kuvra::app::update::testing
