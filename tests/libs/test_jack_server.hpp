// A JACK server of the test's own, for tests that must end or restart it: a name unique to the
// test process, its log in a file, started and stopped by its PID. It runs synchronous, as the
// test script's does, and verbose, so its log names every client it had to remove because the
// client's process ended without closing it ("JackEngine::ClientKill").
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace jack_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv[0] from PATH with its output appended to `log`; the child's PID, or -1.
inline pid_t spawn_logged(std::vector<std::string> args, const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status of `pid` once it ended, or -1 when it did not end within `limit`.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What the server's log tells of the clients opened after `offset`: their names, how many were
// closed, and the names of those it removed because their process had ended without closing them.
struct ClientTally {
  std::vector<std::string> opened;
  size_t closed = 0;
  std::vector<std::string> killed;
};

inline ClientTally tally(const std::string& log, size_t offset) {
  static const std::regex open_line(R"(ClientExternalOpen: uuid = \d+, name = (.*))");
  static const std::regex refnum_line(R"(JackEngine::AllocateRefNum ref = (\d+))");
  static const std::regex kill_line(R"(JackEngine::ClientKill ref = (\d+))");
  ClientTally tally;
  std::map<std::string, std::string> name_of_ref;
  std::string pending;
  std::istringstream lines(log.substr(std::min(offset, log.size())));
  std::smatch m;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, m, open_line)) {
      pending = m[1];
      tally.opened.push_back(pending);
    } else if (std::regex_search(line, m, refnum_line) && !pending.empty()) {
      name_of_ref[m[1]] = std::exchange(pending, "");
    } else if (line.find("JackEngine::ClientExternalClose") != std::string::npos) {
      ++tally.closed;
    } else if (std::regex_search(line, m, kill_line)) {
      tally.killed.push_back(name_of_ref.count(m[1]) ? name_of_ref[m[1]] : "ref " + m[1].str());
    }
  }
  return tally;
}

inline std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return "[" + text + "]";
}

class TestJackServer {
 public:
  // `role` tells the servers of one test process apart.
  TestJackServer(const std::string& role, std::filesystem::path log)
      : name_("kuvra-" + role + "-" + std::to_string(getpid())), log_(std::move(log)) {}
  ~TestJackServer() { stop(); }
  TestJackServer(const TestJackServer&) = delete;
  TestJackServer& operator=(const TestJackServer&) = delete;

  const std::string& name() const { return name_; }
  std::string log_text() const { return read_text(log_); }

  // Starts the server and waits until clients can reach it. The server is asked to end when the
  // test process does, also when it crashes: a server left running would keep its slot in JACK's
  // registry of at most eight servers.
  bool start() {
    std::vector<std::string> args{"jackd", "-v", "--no-realtime", "-S", "-n", name_, "-d",
                                  "dummy", "-r", "48000",         "-p", "256"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int in = open("/dev/null", O_RDONLY);
      if (out < 0 || in < 0) _exit(1);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      dup2(in, STDIN_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    // jack_wait gives up at the first failed client open, and a server still starting on a busy
    // machine can take longer to admit a client than the client waits for it: ask again while the
    // server runs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;  // ended already
        return false;
      }
      const pid_t waiter =
          spawn_logged({"jack_wait", "-w", "-s", name_, "-t", "1"}, log_.string() + ".wait");
      if (waiter < 0) return false;
      const int waited = wait_exit(waiter, std::chrono::seconds(5));
      if (waited == 0) return true;
      if (waited < 0) {
        kill(waiter, SIGKILL);
        waitpid(waiter, nullptr, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Asks the server to end and waits for it; a server that does not end is killed, and its slot
  // in JACK's registry released, so later servers on the machine can start.
  void stop() {
    if (pid_ < 0) return;
    kill(pid_, SIGTERM);
    if (wait_exit(pid_, std::chrono::seconds(10)) < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
#ifdef JACK_REGISTRY_SCRIPT
      const pid_t releaser =
          spawn_logged({"bash", "-c", "source \"$0\" && release_killed_jack_server \"$1\"",
                        JACK_REGISTRY_SCRIPT, name_},
                       log_.string() + ".release");
      if (releaser > 0 && wait_exit(releaser, std::chrono::seconds(30)) < 0) {
        kill(releaser, SIGKILL);
        waitpid(releaser, nullptr, 0);
      }
#endif
    }
    pid_ = -1;
  }

 private:
  std::string name_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace jack_test
