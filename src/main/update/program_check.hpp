#pragma once
// Whether a program file can start on the machine this build runs on: an install never puts in
// place a program that the restart would fail to start.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace kuvra::app::update {

// The executable format a program must have: ELF of a class and machine, or PE of a machine.
struct ProgramFormat {
  enum class Kind { Elf, Pe } kind;
  int elf_class = 0;      // ELFCLASS32 (1) or ELFCLASS64 (2)
  int elf_data = 0;       // ELFDATA2LSB (1) or ELFDATA2MSB (2)
  int machine = 0;        // e_machine, or the PE file header's Machine
  std::string_view name;  // for the user: "x86-64 ELF"
};

// This build's own format (what the running program is).
ProgramFormat this_build_format();

// Why the file's first bytes are not a program of `format`; none when they are. `head` holds the
// file's start, at least up to the PE header where there is one (4 KiB is enough).
std::optional<std::string> program_header_fault(std::span<const std::uint8_t> head,
                                                const ProgramFormat& format);

// The file at `path` (the new version's program, named `shown` for the user) is a regular file,
// executable where the system has such a mark, and of this build's format.
Result<void> check_program_file(const std::filesystem::path& path, std::string_view shown);

}  // namespace kuvra::app::update
