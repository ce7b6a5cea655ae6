#pragma once
// The CH9347 USB bridge link: the bridge maker's client library, loaded at run time, opens and
// configures the bridge and hands received bytes to a callback on its own thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "device/buffered_transport.hpp"
#include "device/ch9347_api.h"
#include "device/dynamic_library.hpp"

namespace kuvra::device {

inline constexpr std::uint32_t CH9347_BAUD_RATE = 115200;
inline constexpr std::int32_t CH9347_WRITE_TIMEOUT_MS = 1000;

class Ch9347Transport final : public BufferedTransport {
 public:
  explicit Ch9347Transport(LinkOptions options = {});

  Result<void> write_frame(const Bytes& bytes) override;
  bool is_open() const override { return connected_.load(); }
  // The device mode read at the last successful open, -1 while closed.
  std::int32_t mode() const;

 private:
  friend Result<void> ch9347_open(Ch9347Transport& link);
  friend Result<void> ch9347_close(Ch9347Transport& link);

  struct Library {
    std::shared_ptr<DynamicLibrary> handle;
    CH9347OpenDeviceFn open_device;
    CH9347CloseDeviceFn close_device;
    CH9347ReadDataFromDeviceFn read_data;
    CH9347WriteDataToDeviceFn write_data;
    CH9347SetBaudRateFn set_baud_rate;
    CH9347GetDeviceModeFn get_device_mode;
    CH9347GetChipClassFn get_chip_class;
    CH9347SetDevCfgFn set_dev_cfg;
    CH9347SetDeviceFilterFn set_device_filter;  // optional
  };
  Result<void> open();
  Result<void> configure();
  void close();
  Result<Library> load();

  std::mutex library_mutex_;
  std::optional<Library> library_;
  mutable std::mutex mode_mutex_;
  std::int32_t mode_ = -1;
  std::atomic<bool> connected_{false};
};

// Loads the library on first use, then opens and configures the bridge.
Result<void> ch9347_open(Ch9347Transport& link);
// Closes the bridge when open; never fails. When the library's gate stays busy past the wait, the
// rest of the close runs as soon as the gate frees, before any other call into the library.
Result<void> ch9347_close(Ch9347Transport& link);

// The receive callbacks: one queues the bytes for the reader, the other (registered before a
// close) drops them.
void ch9347_on_receive(std::int32_t kind, const std::uint8_t* data, std::uint32_t length);
void ch9347_discard_receive(std::int32_t kind, const std::uint8_t* data, std::uint32_t length);

// Whether a MIDI port name belongs to a CH9347 adapter.
bool is_ch9347_port(std::string_view name);

}  // namespace kuvra::device
