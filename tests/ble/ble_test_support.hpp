#pragma once
// What the link tests share: a virtual clock, a sink that records events, and waits for them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device/ble/ble_central.hpp"
#include "records/events.hpp"

namespace kuvra::device::ble::testing {

// Advances only when slept on or told to; safe to read from the link's runtime threads.
class VirtualClock final : public BleClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void sleep_for(std::chrono::milliseconds d) override { ms_ += d.count(); }
  std::int64_t unix_seconds() override { return unix_.load(); }
  void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
  void set_unix(std::int64_t seconds) { unix_ = seconds; }

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
  std::atomic<std::int64_t> unix_{0x67748580};
};

struct Event {
  std::string name;
  records::Json payload;
};

class RecordingSink final : public records::EventSink {
 public:
  void emit(std::string_view name, const records::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), payload});
    changed_.notify_all();
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits (in real time, for the link's threads) until `count` events of `name` have arrived.
  bool wait_for(std::string_view name, std::size_t count,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// Holds the threads that reach it until it is opened.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_reached(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace kuvra::device::ble::testing
