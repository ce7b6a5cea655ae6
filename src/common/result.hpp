#pragma once
// Fallible operations answer a value or the human-readable message text of their failure.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kuvra {

template <typename T>
using Result = std::expected<T, std::string>;

using Bytes = std::vector<std::uint8_t>;

// Shorthand for the failure branch: `return fail(fmt::format(...));`
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace kuvra
