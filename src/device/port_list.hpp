#pragma once
// The port list text the device libraries write, one "[IN 0] name" line per port.
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::device {

struct PortListLine {
  std::string prefix;  // up to and including the first "]"
  std::string name;    // the rest, trimmed; never empty
};

// The lines that hold a "]" followed by a name, in order, with white space trimmed.
std::vector<PortListLine> port_list_lines(std::string_view text);

}  // namespace kuvra::device
