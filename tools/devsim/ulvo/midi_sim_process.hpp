#pragma once
// Runs the ULVO MIDI simulator as a child process for tests and benchmarks: started with a port
// name and a scenario file, ready once it prints "ready", ended by closing its standard input.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace kuvra::devsim {

class MidiSimProcess {
 public:
  MidiSimProcess(const std::filesystem::path& program, const std::string& name,
                 const std::filesystem::path& scenario) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], STDIN_FILENO);
      dup2(from_child[1], STDOUT_FILENO);
      close(to_child[1]);
      close(from_child[0]);
      execl(program.c_str(), program.c_str(), "--name", name.c_str(), "--scenario",
            scenario.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    stdin_ = to_child[1];
    std::string line;
    char c;
    while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    close(from_child[0]);
    ready_ = line == "ready";
  }
  ~MidiSimProcess() {
    if (stdin_ >= 0) close(stdin_);  // the simulator ends when its input closes
    if (pid_ <= 0) return;
    int status = 0;
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  MidiSimProcess(const MidiSimProcess&) = delete;
  MidiSimProcess& operator=(const MidiSimProcess&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

}  // namespace kuvra::devsim
