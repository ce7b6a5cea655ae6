#pragma once
// The whole program as a user meets it: kuvra_monitor started from an installation folder of its
// own under Xvfb, and its real page scripted and photographed through the test builds' page driver.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kuvra::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A child process with extra environment entries, its standard output and error in `log`.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& log) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code once the process has ended, without waiting.
  std::optional<int> exited() {
    if (code_ || pid_ <= 0) return code_;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return code_;
  }

  void stop(int sig = SIGTERM) {
    if (pid_ <= 0 || exited()) return;
    kill(pid_, sig);
    for (auto deadline = Clock::now() + 10s; Clock::now() < deadline && !exited();) {
      std::this_thread::sleep_for(20ms);
    }
    if (!exited()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      code_ = 137;
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// The test side of the page driver: one JSON request and one JSON answer per line.
class PageDriver {
 public:
  explicit PageDriver(fs::path socket) : socket_(std::move(socket)) {}
  ~PageDriver() { disconnect(); }

  bool connect(std::chrono::seconds limit) {
    disconnect();
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        fd_ = fd;
        return true;
      }
      close(fd);
    }
    return false;
  }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  // One request; nullopt when the program does not answer within `limit`.
  std::optional<json> request(const json& message, std::chrono::seconds limit = 20s) {
    if (fd_ < 0) return std::nullopt;
    const std::string line = message.dump() + "\n";
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    const auto deadline = Clock::now() + limit;
    while (pending_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buffer[4096];
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<size_t>(n));
    }
    const auto end = pending_.find('\n');
    json answer = json::parse(pending_.substr(0, end), nullptr, false);
    pending_.erase(0, end + 1);
    return answer;
  }

  // The value of a script run in the page; null when it failed.
  json eval(const std::string& script) {
    auto answer = request({{"op", "eval"}, {"script", script}});
    if (!answer || !answer->is_object() || !answer->value("ok", false)) return nullptr;
    return (*answer)["value"];
  }

  // Runs `script` until it gives true (or until `limit`).
  bool wait_until(const std::string& script, std::chrono::seconds limit) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      if (eval(script) == json(true)) return true;
    }
    return false;
  }

  // The line the window shows in place of a page it left; null while the page is there.
  json window_text() {
    auto answer = request({{"op", "window_text"}});
    if (!answer || !answer->is_object() || !answer->value("ok", false)) return nullptr;
    return (*answer)["value"];
  }

  bool shot(const fs::path& png) {
    auto answer = request({{"op", "shot"}, {"path", png.string()}});
    return answer && answer->is_object() && answer->value("ok", false);
  }

 private:
  fs::path socket_;
  int fd_ = -1;
  std::string pending_;
};

// Scripts that read and click the page the way a user reads and clicks it.
namespace page {

inline std::string quoted(const std::string& text) { return json(text).dump(); }

// The text the page shows.
inline const std::string kText = "document.body.innerText";

inline std::string shows(const std::string& text) {
  return "document.body.innerText.includes(" + quoted(text) + ")";
}

// Clicks the first element matching `selector` whose text holds `text`; true when one was found.
inline std::string click(const std::string& selector, const std::string& text) {
  return "(() => { const e = [...document.querySelectorAll(" + quoted(selector) +
         ")].find((e) => e.innerText.includes(" + quoted(text) +
         ")); if (!e) return false; e.click(); return true; })()";
}

// The texts of every element matching `selector`.
inline std::string texts(const std::string& selector) {
  return "[...document.querySelectorAll(" + quoted(selector) + ")].map((e) => e.innerText)";
}

}  // namespace page

}  // namespace kuvra::e2e
