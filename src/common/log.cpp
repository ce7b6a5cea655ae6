#include "common/log.hpp"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kuvra {
namespace fs = std::filesystem;

void log_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // One fwrite on an unbuffered stream is one write(2) under the stream's lock.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

fs::path init_log_path(const fs::path& executable, const fs::path& temp_folder) {
  if (!executable.empty() && executable.has_parent_path()) {
    std::error_code ec;
    const fs::path folder = executable.parent_path() / "logs";
    fs::create_directories(folder, ec);
    if (!ec && fs::is_directory(folder, ec)) {
      const fs::path file = folder / "ulvo-monitor.log";
      // Opened for appending only to prove it can be made; nothing is ever written into it.
      std::ofstream probe(file, std::ios::app);
      if (probe.is_open()) return file;
    }
  }
  std::error_code ignored;
  const fs::path fallback = temp_folder / "logs";
  fs::create_directories(fallback, ignored);
  return fallback / "ulvo-monitor.log";
}

namespace {
fs::path executable_path() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return fs::path(buffer);
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

fs::path temp_folder() {
  std::error_code ec;
  fs::path p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}
}  // namespace

fs::path log_file_path() {
  static const fs::path path = init_log_path(executable_path(), temp_folder());
  return path;
}

}  // namespace kuvra
