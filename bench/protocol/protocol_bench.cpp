// Throughput of the frame codec: every received frame is checked with crc8 and split by
// parse_packet, on the link reader's and the poll loop's threads.
#include <benchmark/benchmark.h>

#include "protocol/frame.hpp"

namespace {
using namespace kuvra::protocol;

void BM_Crc8(benchmark::State& state) {
  const kuvra::Bytes bytes(static_cast<std::size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(crc8(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc8)->Arg(6)->Arg(130)->Arg(4096);

// A device frame with `payload` bytes after the command byte.
kuvra::Bytes device_frame(std::size_t payload) {
  kuvra::Bytes frame = {0x55, static_cast<std::uint8_t>(payload + 4), 0x80,
                        static_cast<std::uint8_t>(payload + 1), 0x21};
  for (std::size_t i = 0; i < payload; ++i) frame.push_back(static_cast<std::uint8_t>(i));
  frame.push_back(crc8(frame));
  return frame;
}

void BM_ParsePacket(benchmark::State& state) {
  const kuvra::Bytes frame = device_frame(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto packet = parse_packet(frame);
    benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
// The acknowledge (1 payload byte) and the largest frame a link reader accepts (LEN 128).
BENCHMARK(BM_ParsePacket)->Arg(1)->Arg(125);

}  // namespace
