#pragma once
// Diagnostics: single UTF-8 lines on standard error, opened by a bracketed channel tag such as
// "[midi] ". The page never sees them and no diagnostic is ever written into a file.
#include <filesystem>
#include <string_view>

namespace kuvra {

// Writes `message` and a line feed as one write under a lock of its own, so lines of concurrent
// threads never interleave. Never fails and never waits for the stream: a line that a usable
// stderr cannot take now is dropped, and the next line it takes is preceded by a count of them.
void log_line(std::string_view message);

// The program log path ("logs/ulvo-monitor.log" beside the executable, else under the temporary
// folder). Resolved once per process; later calls never touch the file system.
std::filesystem::path log_file_path();

// The resolution behind log_file_path, with the executable path and temporary folder passed in so
// it can be exercised on a test tree. An empty `executable` means the path could not be read.
std::filesystem::path init_log_path(const std::filesystem::path& executable,
                                    const std::filesystem::path& temp_folder);

}  // namespace kuvra
