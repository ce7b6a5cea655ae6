// Time of one realtime query over each ULVO link, device included: the CH9347 stand-in library in
// process, and the MIDI tunnel (the real libsyxpipe) over JACK to the ULVO MIDI simulator. Each
// benchmark reports the median and the 99th percentile in milliseconds. Run it against servers of
// 64, 128 and 256 frames per period to see what the period costs.
//
// The MIDI benchmark needs a JACK server: JACK_DEFAULT_SERVER (and JACK_NO_START_SERVER=1), as
// scripts/test.sh exports them; without one it is skipped.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "device/ch9347_transport.hpp"
#include "device/midi_transport.hpp"
#include "protocol/ulvo/auth.hpp"
#include "protocol/ulvo/queries.hpp"
#include "tools/devsim/ulvo/midi_sim_process.hpp"

namespace {

namespace fs = std::filesystem;
using kuvra::device::LinkOptions;

constexpr std::array<std::uint8_t, 4> kTestKey{0x5A, 0xA5, 0x3C, 0xC3};

LinkOptions search_in(const fs::path& library) {
  LinkOptions options;
  options.search_dirs = [dir = library.parent_path()] { return std::vector<fs::path>{dir}; };
  return options;
}

fs::path write_scenario(const char* text) {
  const fs::path path = fs::temp_directory_path() / ("kuvra-bench-" + std::to_string(getpid()));
  std::ofstream(path) << text;
  return path;
}

// Times query_realtime once per iteration and reports median and p99 as counters. A poll loop
// asks once a second, at no fixed point of a JACK period; queries sent back to back would all
// start just after the period that carried the last answer, so each waits out an untimed pause
// of 0 to 11 ms first, which spreads the starts over two 256-frame periods.
void time_realtime(benchmark::State& state, kuvra::protocol::Transport& link, const char* over) {
  std::vector<double> samples;
  std::minstd_rand pauses(42);
  std::uniform_int_distribution<int> pause_us(0, 11000);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(pauses)));
    const auto start = std::chrono::steady_clock::now();
    auto record = kuvra::protocol::query_realtime(link);
    const auto end = std::chrono::steady_clock::now();
    if (!record || record->cell_voltages.empty()) {
      state.SkipWithError(record ? "empty realtime record" : record.error().c_str());
      return;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  state.counters["median_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  std::printf("realtime query over %s: median %.2f ms, p99 %.2f ms (%zu queries)\n", over, at(0.5),
              at(0.99), samples.size());
}

void BM_RealtimeQueryOverCh9347(benchmark::State& state) {
  setenv("CH9347_STANDIN_SCENARIO", write_scenario("mode=3\n").c_str(), 1);
  kuvra::device::Ch9347Transport link(search_in(CH9347_STANDIN_PATH));
  if (auto opened = kuvra::device::ch9347_open(link); !opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  if (!kuvra::protocol::authenticate(link, kTestKey)) {
    state.SkipWithError("handshake failed");
  } else {
    time_realtime(state, link, "the CH9347 stand-in");
  }
  kuvra::device::ch9347_close(link);
}

void BM_RealtimeQueryOverMidiTunnel(benchmark::State& state) {
  if (!getenv("JACK_DEFAULT_SERVER")) {
    state.SkipWithError("needs a JACK server (JACK_DEFAULT_SERVER)");
    return;
  }
  const std::string port = "ULVO-" + std::to_string(getpid()) + "-bench";
  kuvra::devsim::MidiSimProcess simulator(ULVO_MIDI_SIM_PATH, port, write_scenario(""));
  if (!simulator.ready()) {
    state.SkipWithError("the ULVO MIDI simulator did not start");
    return;
  }
  kuvra::device::MidiTransport link(search_in(SYXPIPE_PATH));
  if (auto opened = kuvra::device::midi_open(link, port); !opened) {
    state.SkipWithError(opened.error().c_str());
    return;
  }
  // Fresh JACK connections may need a period or two before they carry data.
  bool accepted = false;
  for (int attempt = 0; attempt < 3 && !accepted; ++attempt) {
    accepted = kuvra::protocol::authenticate(link, kTestKey).value_or(false);
  }
  if (!accepted) {
    state.SkipWithError("handshake failed");
  } else {
    time_realtime(state, link, "the MIDI tunnel on JACK");
  }
  kuvra::device::midi_close(link);
}

}  // namespace

BENCHMARK(BM_RealtimeQueryOverCh9347)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RealtimeQueryOverMidiTunnel)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond);
