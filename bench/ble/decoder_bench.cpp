// Cost of notifications in the decoder: a device's ordinary push cycle, and random bytes from a
// misbehaving device.
#include <benchmark/benchmark.h>

#include <random>

#include "device/ble/ble_decoder.hpp"
#include "device/ble/ble_frame.hpp"

namespace {

using kuvra::Bytes;
using namespace kuvra::device::ble;

const std::string kKey = "0000fff1-0000-1000-8000-00805f9b34fb";

Bytes with_trailer(Bytes record) { return ble_frame_command(record); }

// One push cycle as notifications: cells, soc with prefix, ports, power and energy, soh, end.
std::vector<Bytes> cycle() {
  return {with_trailer({0x01, 0x05, 0x02, 0x74, 0x0E, 0x80, 0x0E}),
          {0xA0, 0x55, 0x07, 0x01, 0x50, 0x58, 0x00},
          {0x03, 0x0B, 0x02, 0x01, 0x88, 0x13},
          {0xE8, 0x03, 0x02, 0x10, 0x27, 0xF4, 0x01},
          {0x05, 0x04, 0xE8, 0x03, 0x00, 0x00, 0x06, 0x04, 0x10, 0x27, 0x00, 0x00},
          with_trailer({0x08, 0x01, 0x63}),
          with_trailer({0x90, 0x00})};
}

void BM_PushCycle(benchmark::State& state) {
  const auto notifications = cycle();
  BleDecoder decoder;
  for (auto _ : state) {
    for (const auto& n : notifications) ble_parse_notification(decoder, kKey, n);
    decoder.cycle_end = false;
    benchmark::DoNotOptimize(decoder.raw_realtime);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(notifications.size()));
}
BENCHMARK(BM_PushCycle);

// Random bytes in notifications of the given size (244: the largest with the usual MTU; 4096:
// the most a buffer may hold).
void BM_Garbage(benchmark::State& state) {
  std::mt19937 random(7);
  std::vector<Bytes> notifications(64, Bytes(static_cast<std::size_t>(state.range(0))));
  for (auto& n : notifications) {
    for (auto& b : n) b = static_cast<std::uint8_t>(random());
  }
  BleDecoder decoder;
  std::size_t i = 0;
  for (auto _ : state) {
    ble_parse_notification(decoder, kKey, notifications[i++ % notifications.size()]);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Garbage)->Arg(20)->Arg(244)->Arg(4096);

}  // namespace
