/*
 * Binds libsyxpipe at run time and runs the MIDI link on it. load_syxpipe_library loads the
 * library, binds the five required entry points by their position in kRequiredExports, sets up the
 * library's own log and returns a SyxpipeLibrary. midi_enumerate loads a copy of its own, under
 * the library gate, just to list ports; MidiTransport loads one on its first open and keeps it in
 * library_. MidiTransport calls into the library while holding library_mutex_ and a gate from
 * enter_library, or defers the close until the gate frees. Payloads the driver delivers go through
 * midi_on_receive into the shared receive buffer the transport was built on.
 */
#include "device/midi_transport.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "common/log.hpp"
#include "common/utf8_text.hpp"
#include "device/library_search.hpp"
#include "device/port_list.hpp"

namespace kuvra::device {
namespace {

// The order matters: load_syxpipe_library reads the bound pointers back by index, so SXOpenDevice
// must stay at 1, SXCloseDevice at 2 and so on.
constexpr std::array<const char*, 5> kRequiredExports{"SXEnumDevices", "SXOpenDevice",
                                                      "SXCloseDevice", "SXReadDataFromDevice",
                                                      "SXWriteDataToDevice"};
// Either may be missing from the library; its pointer is then null, which set_up_library_log
// checks before each call.
constexpr std::array<const char*, 2> kOptionalExports{"SXSetLogLevel", "SXSetLogFile"};

std::vector<std::filesystem::path> candidates_of(const LinkOptions& options) {
  // A link's own folder list, when given, replaces the search from the program and resource
  // folders.
  if (options.search_dirs) return options.search_dirs();
  return search_dirs(DeviceLibrary::Syxpipe, process_search_roots());
}

// Best effort: a missing export, folder or path never fails the load.
void set_up_library_log(SXSetLogLevelFn set_level, SXSetLogFileFn set_file) {
  // Without SXSetLogLevel, only a warning is logged and the library's log is left as it is.
  if (!set_level) {
    log_line(
        "[midi] 警告：厂商库未导出 SXSetLogLevel，无法关闭其回调内 printf——诊断版（带控制台）"
        "可能因此在关闭 MIDI 设备时卡死");
    return;
  }
  // Any value of ULVO_MIDI_LOG, even an empty one, turns the library's log on; when it is unset
  // the level goes to 0.
  if (!std::getenv("ULVO_MIDI_LOG")) {
    set_level(0);
    return;
  }
  set_level(3);
  // The library writes syxpipe.log beside the program's own log. When no log folder is known,
  // level 3 stays set but no file is named.
  const std::filesystem::path folder = log_file_path().parent_path();
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  const std::string path = utf8_lossy((folder / "syxpipe.log").string());
  // c_str would cut a path with an embedded NUL short, so such a path is not passed.
  if (set_file && path.find('\0') == std::string::npos) set_file(path.c_str());
}

}  // namespace

Result<SyxpipeLibrary> load_syxpipe_library(const std::vector<std::filesystem::path>& candidates) {
  auto loaded =
      load_device_library(DeviceLibrary::Syxpipe, candidates, kRequiredExports, kOptionalExports);
  if (!loaded) return fail(loaded.error());
  set_up_library_log(loaded->optional_fn<SXSetLogLevelFn>(0),
                     loaded->optional_fn<SXSetLogFileFn>(1));
  keep_close_for_end(DeviceLibrary::Syxpipe, loaded->library,
                     loaded->required_fn<SXCloseDeviceFn>(2));
  return SyxpipeLibrary{loaded->library,
                        loaded->required_fn<SXEnumDevicesFn>(0),
                        loaded->required_fn<SXOpenDeviceFn>(1),
                        loaded->required_fn<SXCloseDeviceFn>(2),
                        loaded->required_fn<SXReadDataFromDeviceFn>(3),
                        loaded->required_fn<SXWriteDataToDeviceFn>(4)};
}

std::vector<MidiEndpoint> parse_port_list(std::string_view text) {
  std::vector<MidiEndpoint> out;
  for (auto& [prefix, name] : port_list_lines(text)) {
    // The first test that hits wins. For example, "[IN 0]" holds no DEST or SRC but holds IN, so
    // it is MIDI IN; "[OUT 1]" holds none of the three and falls to MIDI OUT.
    const char* direction = prefix.find("DEST") != std::string::npos  ? "MIDI OUT"
                            : prefix.find("SRC") != std::string::npos ? "MIDI IN"
                            : prefix.find("IN") != std::string::npos  ? "MIDI IN"
                                                                      : "MIDI OUT";
    // Only 'A'-'Z' lower-case to the ASCII letters of the synthesizer's name, so ASCII folding
    // matches exactly what full Unicode lower-casing would.
    if (ascii_lower(name).find("microsoft gs wavetable synth") != std::string::npos) continue;
    out.push_back(MidiEndpoint{std::move(name), direction});
  }
  return out;
}

Result<std::vector<MidiEndpoint>> midi_enumerate(const LinkOptions& options) {
  auto gate = library_gate(DeviceLibrary::Syxpipe).acquire(options.gate_wait);
  if (!gate) return fail(gate.error());
  auto library = load_syxpipe_library(candidates_of(options));
  if (!library) return fail(library.error());
  std::string buffer(MIDI_ENUM_BUFFER_SIZE, '\0');
  const std::int32_t result = library->enum_devices(buffer.data(), MIDI_ENUM_BUFFER_SIZE);
  if (result != 0) return fail(fmt::format("SXEnumDevices 失败，错误码 {}", result));
  // The buffer starts as all NUL, so the first NUL ends the written text. If all 8192 bytes are
  // written with no NUL, find gives npos and min keeps the whole buffer.
  buffer.resize(std::min<std::size_t>(buffer.find('\0'), buffer.size()));
  return parse_port_list(utf8_lossy(buffer));
}

MidiTransport::MidiTransport(LinkOptions options)
    : BufferedTransport(midi_rx_buffer(), "读取 MIDI 数据超时", DeviceLibrary::Syxpipe,
                        std::move(options)) {}

Result<void> MidiTransport::open(std::string_view name) {
  {
    std::lock_guard lock(library_mutex_);
    // The span begun here is ended by midi_open when the open fails, and by midi_close.
    if (auto span = begin_span(); !span) return span;
    if (!library_) {
      // This gate covers only the load and is released at the end of the block, before the gate
      // for the open is taken below.
      auto gate = enter_library();
      if (!gate) return fail(gate.error());
      auto loaded = load_syxpipe_library(candidate_dirs());
      if (!loaded) return fail(loaded.error());
      library_ = std::move(*loaded);
    }
  }
  std::lock_guard lock(library_mutex_);
  if (!library_) return fail("MIDI 库未加载");
  // c_str would end the name at an embedded NUL and open a different port.
  if (name.find('\0') != std::string_view::npos) return fail("设备名含非法字符");
  const std::string port(name);
  auto gate = enter_library();
  if (!gate) return fail(gate.error());
  const std::int32_t opened = library_->open_device(port.c_str());
  if (opened != 0) return fail(fmt::format("打开 MIDI 设备失败，错误码 {}", opened));
  const std::int32_t registered = library_->read_data(&midi_on_receive);
  if (registered != 0) {
    // Left open, the pair would answer every later open with AlreadyOpen.
    library_->close_device();
    return fail(fmt::format("注册 MIDI 接收回调失败，错误码 {}", registered));
  }
  // The link counts as connected only once the port is open and the callback is registered. Bytes
  // left in the buffer from an earlier session are dropped.
  connected_ = true;
  buffer_.clear();
  return {};
}

Result<void> MidiTransport::write_frame(const Bytes& bytes) {
  // Checked before the lock and the library are touched. The bound keeps the cast to uint32 exact;
  // a 600-byte frame fails with "数据超长: 600 > 512".
  if (bytes.size() > MIDI_MAX_FRAME) {
    return fail(fmt::format("数据超长: {} > {}", bytes.size(), MIDI_MAX_FRAME));
  }
  std::lock_guard lock(library_mutex_);
  if (!library_) return fail("MIDI 设备未连接");
  auto gate = enter_library();
  if (!gate) return fail(gate.error());
  const std::int32_t result = library_->write_data(
      bytes.data(), static_cast<std::uint32_t>(bytes.size()), MIDI_WRITE_TIMEOUT_MS);
  if (result != 0) return fail(fmt::format("MIDI 发送失败，错误码 {}", result));
  return {};
}

Result<void> midi_open(MidiTransport& link, std::string_view name) {
  auto opened = link.open(name);
  if (!opened) {
    std::lock_guard lock(link.library_mutex_);
    // Ends the span open began, under the same mutex that open used.
    link.end_span();
  }
  return opened;
}

Result<void> midi_close(MidiTransport& link) {
  std::lock_guard lock(link.library_mutex_);
  // When the link is not connected, only the span is ended, so a repeated close does nothing more.
  if (link.connected_) {
    if (link.library_) {
      if (auto gate = link.enter_library()) {
        link.library_->close_device();
      } else {
        // The lambda holds a copy of SyxpipeLibrary, including its shared handle, so the library
        // stays loaded until the deferred close has run.
        close_when_gate_frees(DeviceLibrary::Syxpipe, gate.error(),
                              [library = *link.library_] { library.close_device(); });
      }
    }
    // The link counts as closed even when the device close is still waiting for the gate.
    link.connected_ = false;
    link.buffer_.clear();
  }
  link.end_span();
  return {};
}

void midi_on_receive(const std::uint8_t* data, std::uint32_t length) {
  // Runs on the MIDI driver's thread, not on the reader's.
  midi_rx_buffer().append(data, length);
}

}  // namespace kuvra::device
