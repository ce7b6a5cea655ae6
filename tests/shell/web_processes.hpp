#pragma once
// WebKit's web processes of one program, found in /proc, so that a test can end them as a crash
// or memory pressure would.
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kuvra::testing {

inline std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...", the name cut to 15 characters.
    const auto name_end = line.rfind(')');
    if (name_end == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) {
      continue;
    }
    std::istringstream rest(line.substr(name_end + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace kuvra::testing
