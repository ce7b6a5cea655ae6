// How JACK's "client:port" names become the names the port layer lists.
#pragma once

#include <cstdint>
#include <string>

namespace midi_device {

inline constexpr size_t kMaxPortNameLen = 31;

// Clients of both device libraries, whose ports are never offered as devices.
inline bool is_own_client(const std::string& full_name) {
  for (const char* prefix : {"syxpipe", "qs4410"}) {
    if (full_name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The part after the first ':', cut to 31 bytes without splitting a UTF-8 character, so both
// directions of one device (two JACK clients) carry the same name as on Windows.
inline std::string short_port_name(const std::string& full_name) {
  const size_t colon = full_name.find(':');
  std::string name = colon == std::string::npos ? full_name : full_name.substr(colon + 1);
  if (name.size() <= kMaxPortNameLen) return name;
  size_t cut = kMaxPortNameLen;
  while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

}  // namespace midi_device
