/*
 * Drives the CH9347 bridge through its client library, which is loaded by name. open loads the
 * library once, then configures the bridge and registers a callback that appends received bytes to
 * the shared receive buffer. write_frame sends in chunks with retries, and close swaps in a
 * discarding callback before closing the device. Each library call runs under library_mutex_ and
 * the library's gate, and ch9347_open and ch9347_close also release a temporary link's span lease.
 */
#include "device/ch9347_transport.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <thread>

#include "common/utf8_text.hpp"
#include "device/library_search.hpp"

namespace kuvra::device {
namespace {

constexpr std::array<const char*, 8> kRequiredExports{
    "CH9347OpenDevice",        "CH9347CloseDevice", "CH9347ReadDataFromDevice",
    "CH9347WriteDataToDevice", "CH9347SetBaudRate", "CH9347GetDeviceMode",
    "CH9347GetChipClass",      "CH9347SetDevCfg"};
constexpr std::array<const char*, 1> kOptionalExports{"CH9347SetDeviceFilter"};

constexpr std::size_t kChunkMode3 = 63;
constexpr std::size_t kChunkDefault = 512;
constexpr int kWriteTries = 3;
constexpr std::chrono::milliseconds kRetryPause{20};
constexpr std::chrono::milliseconds kClosePause{50};

}  // namespace

Ch9347Transport::Ch9347Transport(LinkOptions options)
    : BufferedTransport(ch9347_rx_buffer(), "读取 CH9347 数据超时", DeviceLibrary::Ch9347,
                        std::move(options)) {}

std::int32_t Ch9347Transport::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

Result<Ch9347Transport::Library> Ch9347Transport::load() {
  auto loaded = load_device_library(DeviceLibrary::Ch9347, candidate_dirs(), kRequiredExports,
                                    kOptionalExports);
  if (!loaded) return fail(loaded.error());
  return Library{
      loaded->library,
      loaded->required_fn<CH9347OpenDeviceFn>(0),
      loaded->required_fn<CH9347CloseDeviceFn>(1),
      loaded->required_fn<CH9347ReadDataFromDeviceFn>(2),
      loaded->required_fn<CH9347WriteDataToDeviceFn>(3),
      loaded->required_fn<CH9347SetBaudRateFn>(4),
      loaded->required_fn<CH9347GetDeviceModeFn>(5),
      loaded->required_fn<CH9347GetChipClassFn>(6),
      loaded->required_fn<CH9347SetDevCfgFn>(7),
      loaded->optional_fn<CH9347SetDeviceFilterFn>(0),
  };
}

Result<void> Ch9347Transport::open() {
  {
    std::lock_guard lock(library_mutex_);
    if (auto span = begin_span(); !span) return span;
    // The library is loaded once and kept across closes; later opens only configure the bridge.
    if (!library_) {
      auto gate = enter_library();
      if (!gate) return fail(gate.error());
      auto loaded = load();
      if (!loaded) return fail(loaded.error());
      library_ = std::move(*loaded);
    }
  }
  // Configuring takes the library's gate again, in a second locked step under a lease of its own.
  std::lock_guard lock(library_mutex_);
  if (!library_) return fail("CH9347 库未加载");
  auto gate = enter_library();
  if (!gate) return fail(gate.error());
  return configure();
}

Result<void> Ch9347Transport::configure() {
  const Library& lib = *library_;
  if (lib.set_device_filter) {
    CH9347DeviceFilter filter{};
    filter.bytes[CH9347_FILTER_PATTERN_OFFSET] = '*';
    lib.set_device_filter(&filter, 1);
  }
  if (lib.open_device() == 0) return fail("CH9347OpenDevice 失败（设备未连接或被其它程序占用）");
  const std::int32_t mode = lib.get_device_mode();
  lib.get_chip_class();
  // The baud rate is set only in mode 0; if that fails, the device is closed again so the failed
  // open does not leave it open.
  if (mode == 0 && lib.set_baud_rate(CH9347_BAUD_RATE) == 0) {
    lib.close_device();
    return fail(fmt::format("CH9347 设置波特率失败 (baudRate={})", CH9347_BAUD_RATE));
  }
  CH9347DevCfg config{};
  config.value0 = 500;
  config.value1 = 1;
  lib.set_dev_cfg(&config);
  // From here on, the library's thread appends received bytes to the shared buffer; clearing the
  // buffer after the mode is stored drops whatever it held before this open.
  lib.read_data(&ch9347_on_receive);
  connected_ = true;
  {
    std::lock_guard mode_lock(mode_mutex_);
    // Stored under its own mutex, so write_frame can read the mode before it takes library_mutex_.
    mode_ = mode;
  }
  buffer_.clear();
  return {};
}

void Ch9347Transport::close() {
  // The bridge is told to drop what it receives, given time to finish a callback already under
  // way, then closed. A step that cannot take the gate leaves the rest to the gate's holder.
  const auto defer = [](const std::string& why, std::function<void()> rest) {
    close_when_gate_frees(DeviceLibrary::Ch9347, why, std::move(rest));
  };
  bool deferred = false;
  {
    std::lock_guard lock(library_mutex_);
    if (library_) {
      if (auto gate = enter_library()) {
        library_->read_data(&ch9347_discard_receive);
      } else {
        // The lambda holds a copy of the Library's function pointers and runs the whole close
        // sequence itself, which is why the second step below is skipped once this one is
        // deferred.
        defer(gate.error(), [library = *library_] {
          library.read_data(&ch9347_discard_receive);
          std::this_thread::sleep_for(kClosePause);
          library.close_device();
        });
        deferred = true;
      }
    }
  }
  if (!deferred) {
    clock().sleep_for(kClosePause);
    std::lock_guard lock(library_mutex_);
    if (library_) {
      if (auto gate = enter_library()) {
        library_->close_device();
      } else {
        defer(gate.error(), [library = *library_] { library.close_device(); });
      }
    }
  }
  connected_ = false;
  {
    std::lock_guard mode_lock(mode_mutex_);
    mode_ = -1;
  }
  buffer_.clear();
}

Result<void> Ch9347Transport::write_frame(const Bytes& bytes) {
  if (bytes.empty()) return {};
  const std::size_t chunk_size = mode() == 3 ? kChunkMode3 : kChunkDefault;
  std::lock_guard lock(library_mutex_);
  if (!library_) return fail("CH9347 设备未连接");
  auto gate = enter_library();
  if (!gate) return fail(gate.error());
  for (std::size_t offset = 0; offset < bytes.size();) {
    // In mode 3 a 130-byte frame goes out as 63, 63 and 4 bytes; in any other mode it goes in
    // pieces of up to 512.
    const std::size_t length = std::min(chunk_size, bytes.size() - offset);
    for (int attempt = 1;; ++attempt) {
      if (library_->write_data(0, bytes.data() + offset, static_cast<std::uint32_t>(length),
                               CH9347_WRITE_TIMEOUT_MS) != 0) {
        break;
      }
      // A failed write pauses before the attempt is counted, so three failures cost three pauses
      // before the frame fails; the chunks already sent stay sent.
      clock().sleep_for(kRetryPause);
      if (attempt == kWriteTries) return fail("CH9347 发送失败（重试 3 次）");
    }
    offset += length;
  }
  return {};
}

Result<void> ch9347_open(Ch9347Transport& link) {
  auto opened = link.open();
  // A failed open releases the span lease, so a temporary link does not keep other calls out of
  // the library.
  if (!opened) {
    std::lock_guard lock(link.library_mutex_);
    link.end_span();
  }
  return opened;
}

Result<void> ch9347_close(Ch9347Transport& link) {
  // Only a link whose configure succeeded is closed; the span lease is released either way.
  if (link.connected_) link.close();
  std::lock_guard lock(link.library_mutex_);
  link.end_span();
  return {};
}

// Runs on the library's own thread; the buffer it fills is the one each CH9347 link is built on.
void ch9347_on_receive(std::int32_t, const std::uint8_t* data, std::uint32_t length) {
  ch9347_rx_buffer().append(data, length);
}

void ch9347_discard_receive(std::int32_t, const std::uint8_t*, std::uint32_t) {}

bool is_ch9347_port(std::string_view name) {
  // Only 'C' and 'H' lower-case to the letters of "ch9347", so ASCII folding is exact here.
  return ascii_lower(name).find("ch9347") != std::string::npos;
}

}  // namespace kuvra::device
