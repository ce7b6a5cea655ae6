// Splits the input into notifications of two characteristics and checks the decoder's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device/ble/ble_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kuvra::device::ble;
  static const std::string keys[] = {"0000fff1-0000-1000-8000-00805f9b34fb",
                                     "0000fff2-0000-1000-8000-00805f9b34fb"};
  BleDecoder decoder;
  std::size_t at = 0;
  while (at < size) {
    // Each notification: one control byte (length and characteristic), then its bytes.
    const std::uint8_t control = data[at++];
    const std::size_t length = std::min<std::size_t>(control & 0x7F, size - at);
    ble_parse_notification(decoder, keys[control >> 7], {data + at, length});
    at += length;
    for (const auto& [key, buffer] : decoder.reassembly_buffers) {
      if (buffer.size() > BLE_BUFFER_LIMIT) std::abort();
    }
    const auto& rt = decoder.raw_realtime;
    if (decoder.alarm_list.size() > BLE_ALARM_LIMIT || rt.cell_voltages.size() > 6 ||
        rt.temperatures.size() > 3 || rt.in_types.size() > 2 || rt.out_types.size() > 4 ||
        rt.in_types.size() != rt.in_currents.size() ||
        decoder.device_info.cell_serials.size() > 6) {
      std::abort();
    }
  }
  return 0;
}
