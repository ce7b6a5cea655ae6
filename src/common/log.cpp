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

namespace {
// \u{1b}: the character's code in hexadecimal.
void append_code(std::string& line, unsigned char code) {
  constexpr char kHex[] = "0123456789abcdef";
  line += "\\u{";
  if (code >= 0x10) line.push_back(kHex[code >> 4]);
  line.push_back(kHex[code & 0x0F]);
  line.push_back('}');
}

// Texts from outside (a device's model, a manifest's version, a library's error) may carry line
// breaks or terminal escape sequences that would forge further lines or drive the terminal, so
// control characters (C0, DEL and the C1 range) are written as escapes.
void append_escaped(std::string& line, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      append_code(line, next);
      ++i;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_code(line, c);
    } else {
      line.push_back(static_cast<char>(c));
    }
  }
}
}  // namespace

void log_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 1);
  append_escaped(line, message);
  line.push_back('\n');
  // One fwrite on an unbuffered stream is one write(2) under the stream's lock. A failed write
  // (no stream, a closed pipe) drops the line; the error is cleared so later lines are tried.
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size()) std::clearerr(stderr);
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
