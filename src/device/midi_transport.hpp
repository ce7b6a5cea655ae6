#pragma once
// The MIDI tunnel link: libsyxpipe, loaded at run time, carries ULVO frames in SysEx messages over
// a pair of MIDI ports and hands received payloads to a callback on the MIDI driver's thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/buffered_transport.hpp"
#include "device/dynamic_library.hpp"
#include "syxpipe.h"

namespace kuvra::device {

inline constexpr std::uint32_t MIDI_ENUM_BUFFER_SIZE = 8192;
inline constexpr std::size_t MIDI_MAX_FRAME = 512;
inline constexpr std::uint32_t MIDI_WRITE_TIMEOUT_MS = 1000;

// One listed MIDI port: its name and "MIDI IN" or "MIDI OUT".
struct MidiEndpoint {
  std::string name;
  std::string direction;
  bool operator==(const MidiEndpoint&) const = default;
};

struct SyxpipeLibrary {
  std::shared_ptr<DynamicLibrary> handle;
  SXEnumDevicesFn enum_devices;
  SXOpenDeviceFn open_device;
  SXCloseDeviceFn close_device;
  SXReadDataFromDeviceFn read_data;
  SXWriteDataToDeviceFn write_data;
};

// Finds, loads and binds libsyxpipe in `candidates`, then sets up its log from ULVO_MIDI_LOG.
Result<SyxpipeLibrary> load_syxpipe_library(const std::vector<std::filesystem::path>& candidates);

class MidiTransport final : public BufferedTransport {
 public:
  explicit MidiTransport(LinkOptions options = {});

  Result<void> write_frame(const Bytes& bytes) override;
  bool is_open() const override { return connected_.load(); }

 private:
  friend Result<void> midi_open(MidiTransport& link, std::string_view name);
  friend Result<void> midi_close(MidiTransport& link);
  Result<void> open(std::string_view name);

  std::mutex library_mutex_;
  std::optional<SyxpipeLibrary> library_;
  std::atomic<bool> connected_{false};
};

// The port list text as libsyxpipe writes it ("[IN %u] %s\n", "[OUT %u] %s\n") as endpoints.
std::vector<MidiEndpoint> parse_port_list(std::string_view text);
// Lists the MIDI ports through a copy of the library of its own.
Result<std::vector<MidiEndpoint>> midi_enumerate(const LinkOptions& options = {});
// Loads the library on the link's first open, then opens the port pair whose names contain `name`.
Result<void> midi_open(MidiTransport& link, std::string_view name);
// Closes the port pair when open; never fails. When the library's gate stays busy past the wait,
// the library's close runs as soon as the gate frees, before any other call into the library.
Result<void> midi_close(MidiTransport& link);
// The receive callback: queues the payload for the reader.
void midi_on_receive(const std::uint8_t* data, std::uint32_t length);

}  // namespace kuvra::device
