// Round trips over a JACK server: a libsyxpipe payload to an echo device and back, and
// QSReadStatus against the MIRO simulator. Each round trip is timed on its own; the median and
// the 99th percentile are reported as counters and printed.
//   JACK_DEFAULT_SERVER=<name> KUVRA_TEST_JACK=<name>
//   build/release/bench/libs/sysex_roundtrip_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "miro_model.hpp"
#include "qs4410.h"
#include "sysex_jack_peer.hpp"
#include "syxpipe.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

std::mutex g_mutex;
std::condition_variable g_cv;
size_t g_received = 0;

void on_payload(const uint8_t*, uint32_t) {
  std::lock_guard lock(g_mutex);
  ++g_received;
  g_cv.notify_all();
}

// The simulated devices and the open port pairs, set up once for the whole run.
struct Devices {
  Devices() {
    echo = std::make_unique<miro_sim::SysexJackPeer>(
        "Bench Tunnel", miro_sim::kTunnelOrder, miro_sim::kTunnelId,
        [](const Bytes& payload) { return std::vector<Bytes>{payload}; });
    miro = std::make_unique<miro_sim::SysexJackPeer>(
        "Bench Tamiro", miro_sim::kMiroOrder, miro_sim::kMiroId,
        [this](const Bytes& report) { return model.handle(report); });
    SXSetLogLevel(0);
    QSSetLogLevel(0);
    const int sx = SXOpenDevice("Bench Tunnel");
    const int qs = QSOpenDevice("Bench Tamiro");
    ok = sx == 0 && qs == 0 && SXReadDataFromDevice(&on_payload) == 0;
    if (!ok) std::fprintf(stderr, "SXOpenDevice %d, QSOpenDevice %d\n", sx, qs);
  }
  miro_sim::MiroModel model;
  std::unique_ptr<miro_sim::SysexJackPeer> echo;
  std::unique_ptr<miro_sim::SysexJackPeer> miro;
  bool ok = false;
};

Devices* devices(benchmark::State& state) {
  if (std::getenv("KUVRA_TEST_JACK") == nullptr) {
    state.SkipWithError("KUVRA_TEST_JACK is not set: start a JACK server and name it");
    return nullptr;
  }
  static Devices* d = new Devices();
  if (!d->ok) state.SkipWithError("cannot open the simulated devices");
  return d->ok ? d : nullptr;
}

void report(benchmark::State& state, std::vector<double>& ms, const char* what) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["median_ms"] = median;
  state.counters["p99_ms"] = p99;
  std::printf("%s: %zu round trips, median %.2f ms, p99 %.2f ms\n", what, ms.size(), median, p99);
}

void BM_SyxpipeRoundTrip(benchmark::State& state) {
  if (devices(state) == nullptr) return;
  Bytes payload(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 13);
  std::vector<double> ms;
  int lost = 0;
  for (auto _ : state) {
    size_t before;
    {
      std::lock_guard lock(g_mutex);
      before = g_received;
    }
    const auto start = Clock::now();
    if (SXWriteDataToDevice(payload.data(), static_cast<uint32_t>(payload.size()), 1000) != 0) {
      state.SkipWithError("SXWriteDataToDevice failed");
      break;
    }
    std::unique_lock lock(g_mutex);
    // A JACK period in which a client was starved of CPU can drop the echo; count it and go on.
    if (!g_cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return g_received > before; })) {
      ++lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["lost"] = lost;
  char what[64];
  std::snprintf(what, sizeof what, "libsyxpipe %lld-byte payload",
                static_cast<long long>(state.range(0)));
  report(state, ms, what);
}
BENCHMARK(BM_SyxpipeRoundTrip)->Arg(1)->Arg(100)->Arg(512)->Iterations(300)->UseRealTime();

void BM_QSReadStatus(benchmark::State& state) {
  if (devices(state) == nullptr) return;
  std::vector<double> ms;
  int lost = 0;
  QSDeviceStatus status{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (QSReadStatus(&status) != 0) {
      ++lost;  // a starved JACK period dropped the request or its answer
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["lost"] = lost;
  report(state, ms, "QSReadStatus");
}
BENCHMARK(BM_QSReadStatus)->Iterations(300)->UseRealTime();

}  // namespace
