/*
 * Spawns argv[0] by path (posix_spawn does not search PATH), with the child's standard output and
 * input on pipes whose other ends this object keeps. wait_ready reads that output until a marker
 * appears. stop, which the destructor also runs, closes the input, signals and reaps the child,
 * then closes the output.
 */
#pragma once
// A simulator run as a child process for tests and benchmarks: it prints "ready" once
// its ports exist and is stopped by closing its input and SIGTERM (SIGKILL after 5 s).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace kuvra::devsim {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  // args is owned here, so the pointers collected in argv stay valid through the posix_spawn call.
  explicit ChildProcess(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    // The child closes the parent's pipe ends; if it kept the write end of its own input open,
    // closing stdin_ would never give it end of input.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends, so a read on stdout_ sees end of file once the child
    // exits.
    close(out[1]);
    close(in[0]);
    stdout_ = out[0];
    stdin_ = in[1];
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void stop() {
    if (stdin_ >= 0) close(std::exchange(stdin_, -1));
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int waited = 0; waited < 100; ++waited) {
        // WNOHANG returns 0 while the child still runs; reaping it clears pid_, so the SIGKILL
        // step below is skipped.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }
    if (stdout_ >= 0) close(std::exchange(stdout_, -1));
  }

  // True once the child printed `marker` (its ports or bus name exist).
  bool wait_ready(std::chrono::milliseconds limit = 30s, const std::string& marker = "ready") {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Text is kept across reads, so a marker split over two reads is still found; a failed spawn
    // leaves pid_ at -1, which returns false at once.
    while (pid_ > 0 && seen.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fd{stdout_, POLLIN, 0};
      if (left <= 0ms || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[64];
      const ssize_t n = read(stdout_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return pid_ > 0;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
};

}  // namespace kuvra::devsim
