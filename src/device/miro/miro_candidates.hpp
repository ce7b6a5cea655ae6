#pragma once
// Which MIDI ports may carry a MIRO device, judged by their names.
#include <string>
#include <string_view>
#include <vector>

namespace kuvra::device {

// One port that may carry a MIRO device. A weak match must be confirmed by a model probe.
struct MiroCandidate {
  std::string name;
  bool strong = false;

  bool operator==(const MiroCandidate&) const = default;
};

enum class MiroMatch { Strong, Weak, None };

// Strong for names holding "mobile power", "miro" or "tamiro"; weak when one alphanumeric piece of
// the name is "pb"; None leaves the port to the ULVO MIDI path. Case is ignored.
MiroMatch classify_miro_port(std::string_view name);

// The distinct port names of a QSEnumDevices list ("[IN 0] name" lines), in order of first
// appearance. The text ends at its first NUL.
std::vector<std::string> miro_port_names(std::string_view list_text);

// "{name}(强匹配)" or "{name}(弱匹配待确认)" for the log.
std::string miro_candidate_label(const MiroCandidate& candidate);

// "text" with double quotes and backslashes escaped, for log lines.
std::string quoted_text(std::string_view text);

// ["a", "b"] with double quotes and backslashes inside an item escaped, for log lines.
std::string quoted_list(const std::vector<std::string>& items);

}  // namespace kuvra::device
