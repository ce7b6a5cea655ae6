/*
 * Splits a port listing into lines of the form "[tag] name", keeping the text up to and including
 * ']' and the trimmed name after it.
 */
#include "device/port_list.hpp"

#include "common/utf8_text.hpp"

namespace kuvra::device {

std::vector<PortListLine> port_list_lines(std::string_view text) {
  std::vector<PortListLine> out;
  while (!text.empty()) {
    // Example: "  [2] Port A \n" gives {"[2]", "Port A"}; lines without ']' or with an empty name
    // are skipped, and a last line without newline is still read.
    const auto eol = text.find('\n');
    const std::string_view line = trim_white_space(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    const auto bracket = line.find(']');
    if (bracket == std::string_view::npos) continue;
    std::string name(trim_white_space(line.substr(bracket + 1)));
    if (name.empty()) continue;
    out.push_back(PortListLine{std::string(line.substr(0, bracket + 1)), std::move(name)});
  }
  return out;
}

}  // namespace kuvra::device
