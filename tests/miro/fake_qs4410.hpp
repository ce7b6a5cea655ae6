#pragma once
// A scripted stand-in for libqs4410, built as a shared library named like the real one so the
// link's library search loads it. The test binary links it too and scripts it through
// fake_qs4410(); both see the same loaded module.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qs4410.h"

namespace kuvra::device::test {

using Frame = std::vector<std::uint8_t>;

struct FakeQs4410 {
  // Script. reset() restores these defaults: an empty port list, every call answering 0, no
  // frames for written reports.
  std::string port_list;
  std::int32_t enum_result = 0;
  std::int32_t set_id_result = 0;
  // Result of QSOpenDevice per name; by default 0, or 7 while a port is open.
  std::function<std::int32_t(const std::string& name)> open;
  std::int32_t read_data_result = 0;
  std::optional<std::uint32_t> report_length;  // overrides QSBuildReport's answer
  std::int32_t write_result = 0;
  // Frames delivered through the receive callback for a written report, in the fake's own frame
  // format (see fake_frame).
  std::function<std::vector<Frame>(const Frame& report)> answer;
  std::function<std::int32_t(QSDeviceStatus& status)> read_status;
  std::function<std::int32_t(QSDeviceInfo& info)> read_device_info;
  std::function<std::int32_t(QSDeviceException* records, std::uint32_t capacity,
                             std::uint32_t& count)>
      read_exceptions;
  std::function<std::int32_t(std::uint64_t epoch_ms)> sync_time;

  // What the caller did.
  std::vector<std::string> calls;  // export names, in call order
  std::vector<Frame> reports;      // reports written
  std::vector<std::uint8_t> manufacturer_id;
  std::vector<std::string> opened_names;
  QSReceiveCallback callback = nullptr;
  bool port_open = false;

  void reset();
  int count(std::string_view call) const;
};

FakeQs4410& fake_qs4410();

// A frame as the fake's QSParseFrame reads it: the type byte, then the payload. A frame starting
// with kBadFrame fails to parse.
inline constexpr std::uint8_t kBadFrame = 0xEE;
Frame fake_frame(std::uint8_t type, const Frame& payload);

}  // namespace kuvra::device::test
