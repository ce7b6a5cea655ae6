#include "common/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>

#include "common/utf8_text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <limits.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace kuvra {
namespace fs = std::filesystem;

namespace {
// \u{1b}: the character's code in hexadecimal; \x{9b} for a byte that is no character.
void append_code(std::string& line, unsigned char code, char kind = 'u') {
  constexpr char kHex[] = "0123456789abcdef";
  line += '\\';
  line += kind;
  line += '{';
  if (code >= 0x10) line.push_back(kHex[code >> 4]);
  line.push_back(kHex[code & 0x0F]);
  line.push_back('}');
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the start of `text`; 0
// when it does not start with one.
std::size_t utf8_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length < 2 || length > text.size()) return 0;
  return is_valid_utf8(text.substr(0, length)) ? length : 0;
}

// Texts from outside (a device's model, a manifest's version, a library's error) may carry line
// breaks or terminal escape sequences that would forge further lines or drive the terminal, so
// control characters (C0, DEL and the C1 range) are written as escapes. So are bytes that belong
// to no UTF-8 character: a terminal not in UTF-8 mode takes a raw 0x9B or 0x85 for a control.
// The backslash is escaped too, so that an escape and the same text from outside differ.
void append_escaped(std::string& line, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence(text.substr(i));
      if (length == 0) {
        append_code(line, c, 'x');
      } else if (c == 0xC2 && next <= 0x9F) {
        append_code(line, next);
      } else {
        line.append(text.substr(i, length));
      }
      i += length == 0 ? 0 : length - 1;
    } else if (c == '\\') {
      line += "\\\\";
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

// Standard error may be a pipe that nobody reads, blocking or not, and lines are written under the
// I/O lock and on the window's thread: a caller never waits for the stream. What the stream does
// not take now is dropped and counted, and the next line it takes is preceded by one that says how
// many were lost. A line it took only in part is lost too, and ended before the next, so that no
// two diagnostics ever share a line. Without a usable stream a line is simply dropped.
struct LogState {
  std::mutex mutex;  // serialises the program's own diagnostics; ThreadSanitizer does not follow
                     // the stream's lock
  bool line_open = false;  // the last line was cut short: its line feed is owed
  std::uint64_t lost = 0;  // lines dropped or cut short since the last notice went out
};

LogState& log_state() {
  static LogState state;
  return state;
}

struct Written {
  std::size_t bytes = 0;
  bool full = false;  // the stream took no more for now; it is there, so what it lost is told
};

#ifndef _WIN32
// A blocking stream would make the write wait: it is asked first. A pipe that poll calls writable
// has a free page, so a piece of up to a page goes in without a wait (the log's own lines are
// written one at a time). An error the stream reports (a closed pipe) is left to the write.
bool takes_a_piece_now() {
  pollfd p{STDERR_FILENO, POLLOUT, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0;
}
constexpr std::size_t kPiece = PIPE_BUF;
#else
bool takes_a_piece_now() { return true; }
constexpr std::size_t kPiece = std::string::npos;
#endif

// Pieces of one fwrite each on the unbuffered stream: one write(2) each, never a wait. A failed
// write (no stream, a closed pipe) writes nothing and is not counted, as without a stream; the
// error is cleared so later lines are tried.
Written write_now(const std::string& text) {
  Written written;
  while (written.bytes < text.size()) {
    if (!takes_a_piece_now()) {
      written.full = true;
      return written;
    }
    const std::size_t piece = std::min(kPiece, text.size() - written.bytes);
    errno = 0;
    const std::size_t n = std::fwrite(text.data() + written.bytes, 1, piece, stderr);
    written.bytes += n;
    if (n == piece) continue;
    const int error = errno;
    std::clearerr(stderr);
    if (error == EINTR) continue;
    written.full = written.bytes > 0 || error == EAGAIN || error == EWOULDBLOCK;
    return written;
  }
  return written;
}
}  // namespace

void log_line(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 2);
  append_escaped(line, message);
  line.push_back('\n');
  LogState& state = log_state();
  const std::lock_guard lock(state.mutex);
  std::string out = state.line_open ? "\n" : "";
  if (state.lost > 0) {
    out += "[log] 标准错误流暂不可写，" + std::to_string(state.lost) + " 行诊断丢失或不完整\n";
  }
  const std::size_t notice_end = out.size();
  out += line;
  const auto [written, full] = write_now(out);
  if (written > 0) state.line_open = out[written - 1] != '\n';
  if (written >= notice_end) state.lost = 0;
  if (full) ++state.lost;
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
