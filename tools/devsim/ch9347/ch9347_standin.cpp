// A stand-in for the CH9347 bridge's client library with a simulated ULVO device behind the
// bridge. It exports the entry points the program binds and answers on a thread of its own through
// the registered callback, as the real library does. Its scenario (bridge mode, injected failures
// and the device's settings) is read at every open from the file named by CH9347_STANDIN_SCENARIO.
// CH9347Standin_* exports let tests read the call trace and the registered callback.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "device/ch9347_api.h"
#include "tools/devsim/ulvo/ulvo_device_model.hpp"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using kuvra::Bytes;
using kuvra::devsim::UlvoDeviceModel;

struct Bridge {
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  bool stopping = false;
  std::int32_t mode = 3;
  bool baud_fails = false;
  bool open_fails = false;
  int write_failures = 0;  // the next n writes fail
  std::int32_t chip_class = 1;
  CH9347ReceiveCallback callback = nullptr;
  std::unique_ptr<UlvoDeviceModel> model;
  std::deque<Bytes> outgoing;
  std::thread worker;
  std::vector<std::string> trace;
};

Bridge& bridge() {
  static Bridge* b = new Bridge();  // outlives every caller's thread at process end
  return *b;
}

void record(Bridge& b, std::string line) { b.trace.push_back(std::move(line)); }

// Delivers queued pieces through whatever callback is registered at that moment.
void deliver_loop() {
  Bridge& b = bridge();
  std::unique_lock lock(b.mutex);
  while (true) {
    b.wake.wait(lock, [&] { return b.stopping || !b.outgoing.empty(); });
    if (b.stopping) return;
    Bytes piece = std::move(b.outgoing.front());
    b.outgoing.pop_front();
    CH9347ReceiveCallback callback = b.callback;
    lock.unlock();
    if (callback) callback(0, piece.data(), static_cast<std::uint32_t>(piece.size()));
    lock.lock();
  }
}

std::string scenario_text() {
  const char* path = std::getenv("CH9347_STANDIN_SCENARIO");
  if (!path || !*path) return {};
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void stop_worker(std::unique_lock<std::mutex>& lock) {
  Bridge& b = bridge();
  if (!b.worker.joinable()) return;
  b.stopping = true;
  b.wake.notify_all();
  std::thread worker = std::move(b.worker);
  lock.unlock();
  worker.join();
  lock.lock();
  b.stopping = false;
  b.outgoing.clear();
}

}  // namespace

// Built once more without this optional export, to stand in for libraries that lack it.
#ifndef CH9347_STANDIN_NO_FILTER
STANDIN_EXPORT std::int32_t CH9347SetDeviceFilter(const void* filter, std::int32_t count) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  const auto* bytes = static_cast<const std::uint8_t*>(filter);
  record(b, "SetDeviceFilter(" +
                std::string(1, bytes ? char(bytes[CH9347_FILTER_PATTERN_OFFSET]) : '-') + "," +
                std::to_string(count) + ")");
  return 1;
}
#endif

STANDIN_EXPORT std::int32_t CH9347OpenDevice(void) {
  Bridge& b = bridge();
  std::unique_lock lock(b.mutex);
  record(b, "OpenDevice");
  const auto values = kuvra::devsim::parse_key_values(scenario_text());
  auto config = kuvra::devsim::model_config(values);
  if (!config) {
    std::fprintf(stderr, "[ch9347-standin] %s\n", config.error().c_str());
    return 0;
  }
  const auto number = [&](const char* key, long fallback) {
    const auto it = values.find(key);
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 0);
  };
  b.open_fails = number("open_fails", 0) != 0;
  if (b.open_fails) return 0;
  b.mode = static_cast<std::int32_t>(number("mode", 3));
  b.baud_fails = number("baud_fails", 0) != 0;
  b.write_failures = static_cast<int>(number("write_failures", 0));
  b.chip_class = static_cast<std::int32_t>(number("chip_class", 1));
  stop_worker(lock);
  b.model = std::make_unique<UlvoDeviceModel>(*config);
  b.open = true;
  b.worker = std::thread(deliver_loop);
  return 1;
}

STANDIN_EXPORT std::int32_t CH9347CloseDevice(void) {
  Bridge& b = bridge();
  std::unique_lock lock(b.mutex);
  record(b, "CloseDevice");
  stop_worker(lock);
  b.open = false;
  return 1;
}

STANDIN_EXPORT std::int32_t CH9347GetDeviceMode(void) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  record(b, "GetDeviceMode");
  return b.mode;
}

STANDIN_EXPORT std::int32_t CH9347GetChipClass(void) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  record(b, "GetChipClass");
  return b.chip_class;
}

STANDIN_EXPORT std::int32_t CH9347SetBaudRate(std::uint32_t baud_rate) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  record(b, "SetBaudRate(" + std::to_string(baud_rate) + ")");
  return b.baud_fails ? 0 : 1;
}

STANDIN_EXPORT std::int32_t CH9347SetDevCfg(const void* config) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  const auto* cfg = static_cast<const CH9347DevCfg*>(config);
  bool zeros = true;
  for (auto byte : cfg->reserved) zeros = zeros && byte == 0;
  record(b, "SetDevCfg(" + std::to_string(cfg->value0) + "," + std::to_string(cfg->value1) +
                (zeros ? "" : ",non-zero") + ")");
  return 1;
}

STANDIN_EXPORT std::int32_t CH9347ReadDataFromDevice(CH9347ReceiveCallback callback) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  record(b, "ReadDataFromDevice");
  b.callback = callback;
  return 1;
}

STANDIN_EXPORT std::int32_t CH9347WriteDataToDevice(std::int32_t kind, const std::uint8_t* data,
                                                    std::uint32_t length, std::int32_t timeout_ms) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  record(b, "WriteDataToDevice(" + std::to_string(kind) + "," + std::to_string(length) + "," +
                std::to_string(timeout_ms) + ")");
  if (!b.open || !data) return 0;
  if (b.write_failures > 0) {
    --b.write_failures;
    return 0;
  }
  for (auto& piece : b.model->receive(data, length)) b.outgoing.push_back(std::move(piece));
  b.wake.notify_all();
  return 1;
}

// The calls made so far, one per line, NUL-terminated; the trace is emptied.
STANDIN_EXPORT std::uint32_t CH9347Standin_TakeTrace(char* buffer, std::uint32_t length) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  std::string text;
  for (const auto& line : b.trace) text += line + "\n";
  b.trace.clear();
  if (!buffer || length == 0) return 0;
  const auto n = std::min<std::size_t>(text.size(), length - 1);
  std::memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return static_cast<std::uint32_t>(n);
}

// The receive callback registered last (null before any).
STANDIN_EXPORT CH9347ReceiveCallback CH9347Standin_Callback(void) {
  Bridge& b = bridge();
  std::lock_guard lock(b.mutex);
  return b.callback;
}

// The exports keep the signatures the program binds.
static_assert(std::is_same_v<decltype(&CH9347OpenDevice), CH9347OpenDeviceFn>);
static_assert(std::is_same_v<decltype(&CH9347CloseDevice), CH9347CloseDeviceFn>);
static_assert(std::is_same_v<decltype(&CH9347ReadDataFromDevice), CH9347ReadDataFromDeviceFn>);
static_assert(std::is_same_v<decltype(&CH9347WriteDataToDevice), CH9347WriteDataToDeviceFn>);
static_assert(std::is_same_v<decltype(&CH9347SetBaudRate), CH9347SetBaudRateFn>);
static_assert(std::is_same_v<decltype(&CH9347GetDeviceMode), CH9347GetDeviceModeFn>);
static_assert(std::is_same_v<decltype(&CH9347GetChipClass), CH9347GetChipClassFn>);
static_assert(std::is_same_v<decltype(&CH9347SetDevCfg), CH9347SetDevCfgFn>);
#ifndef CH9347_STANDIN_NO_FILTER
static_assert(std::is_same_v<decltype(&CH9347SetDeviceFilter), CH9347SetDeviceFilterFn>);
#endif
