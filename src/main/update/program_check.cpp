/*
 * Decides whether a file can be started by the running build. this_build_format picks the ELF or
 * PE kind and machine of this build at compile time. program_header_fault matches a file's first
 * bytes against that format. check_program_file first checks the file's type and execute bit, then
 * runs that match and turns any fault into a text for the user.
 */
#include "main/update/program_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>

namespace kuvra::app::update {

namespace {

// Reads two bytes at `at`, low byte first when `little`; the caller must keep at + 1 inside the
// span.
unsigned read_u16(std::span<const std::uint8_t> bytes, size_t at, bool little) {
  return little ? bytes[at] | (bytes[at + 1] << 8) : (bytes[at] << 8) | bytes[at + 1];
}

// Always little-endian, like the PE offset and machine fields; the top byte is widened before the
// 24-bit shift so the shift cannot overflow a signed int.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, size_t at) {
  return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
         (static_cast<std::uint32_t>(bytes[at + 3]) << 24);
}

// Bytes read from each candidate file; a PE header offset beyond what was read makes the check
// fail instead of reading further.
constexpr size_t kHeadSize = 4096;

}  // namespace

ProgramFormat this_build_format() {
#if defined(_WIN32)
#if defined(__aarch64__) || defined(_M_ARM64)
  return {ProgramFormat::Kind::Pe, 0, 0, 0xAA64, "ARM64 PE"};
#else
  return {ProgramFormat::Kind::Pe, 0, 0, 0x8664, "x86-64 PE"};
#endif
#else
  // Class and data encoding follow this build's pointer size and byte order, so a 64-bit
  // little-endian build demands class 2 and data 1.
  constexpr int elf_class = sizeof(void*) == 8 ? 2 : 1;
  constexpr int data = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 2;
#if defined(__x86_64__)
  return {ProgramFormat::Kind::Elf, elf_class, data, 62, "x86-64 ELF"};
#elif defined(__aarch64__)
  return {ProgramFormat::Kind::Elf, elf_class, data, 183, "AArch64 ELF"};
#elif defined(__i386__)
  return {ProgramFormat::Kind::Elf, elf_class, data, 3, "i386 ELF"};
#elif defined(__arm__)
  return {ProgramFormat::Kind::Elf, elf_class, data, 40, "ARM ELF"};
#elif defined(__riscv)
  return {ProgramFormat::Kind::Elf, elf_class, data, 243, "RISC-V ELF"};
#else
#error "the executable format of this machine is not known to the update check"
#endif
#endif
}

std::optional<std::string> program_header_fault(std::span<const std::uint8_t> head,
                                                const ProgramFormat& format) {
  // Every mismatch returns this same text, which names the required format rather than the one
  // found.
  const std::string wanted = fmt::format("不是本机可运行的程序 (需要 {})", format.name);
  if (format.kind == ProgramFormat::Kind::Elf) {
    constexpr std::uint8_t kMagic[] = {0x7f, 'E', 'L', 'F'};
    // 20 bytes reach the end of the two-byte machine field at offsets 18 and 19.
    if (head.size() < 20 || !std::equal(std::begin(kMagic), std::end(kMagic), head.begin()))
      return wanted;
    // The machine field is read in the file's own byte order; a file of the other order still
    // fails on the data byte check below.
    const bool little = head[5] == 1;
    if (head[4] != format.elf_class || head[5] != format.elf_data ||
        static_cast<int>(read_u16(head, 18, little)) != format.machine) {
      return wanted;
    }
    return std::nullopt;
  }
  if (head.size() < 0x40 || head[0] != 'M' || head[1] != 'Z') return wanted;
  // The DOS header stores the PE header's position at 0x3c; it can be any value, so it is bounded
  // before use.
  const std::uint32_t pe = read_u32_le(head, 0x3c);
  // pe must leave 6 bytes for the four signature bytes and the two-byte machine, e.g. with 4096
  // bytes read pe may be at most 4090.
  if (pe > head.size() - 6 || head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 ||
      head[pe + 3] != 0 || static_cast<int>(read_u16(head, pe + 4, true)) != format.machine) {
    return wanted;
  }
  return std::nullopt;
}

Result<void> check_program_file(const std::filesystem::path& path, std::string_view shown) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a program.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(fmt::format("新版本的程序 {} 不是普通文件", shown));
  }
#if !defined(_WIN32)
  // Only the owner's execute bit is required.
  if ((info.st_mode & S_IXUSR) == 0) {
    return fail(fmt::format("新版本的程序 {} 没有可执行权限", shown));
  }
#endif
  std::ifstream in(path, std::ios::binary);
  std::string head(kHeadSize, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A short file leaves fewer bytes, and one that could not be opened leaves none;
  // program_header_fault then reports the wrong format.
  head.resize(static_cast<size_t>(in.gcount()));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  if (auto fault = program_header_fault(bytes, this_build_format())) {
    return fail(fmt::format("新版本的程序 {} {}", shown, *fault));
  }
  return {};
}

}  // namespace kuvra::app::update
