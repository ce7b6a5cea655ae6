#pragma once
// A ULVO device played from a script over a virtual clock. Each request written releases the
// frames scripted for it, each after its delay; a read returns the next frame that arrives within
// its time-out, else it fails after the whole time-out. Time passes only in reads, so tests run
// without sleeping and can assert the exact calls made and the time they took.
#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "protocol/transport.hpp"

namespace kuvra::protocol::testing {

inline constexpr const char* kScriptedTimeout = "scripted read timed out";

struct ScriptedFrame {
  Bytes bytes;
  std::uint64_t delay_ms = 0;  // after the request (first frame) or after the frame before it
};

class ScriptedTransport : public Transport {
 public:
  // The frames sent in answer to the next request not yet scripted. Requests without a script
  // get no answer.
  ScriptedTransport& reply(std::vector<ScriptedFrame> frames) {
    replies_.push_back(std::move(frames));
    return *this;
  }
  ScriptedTransport& silent() { return reply({}); }
  // Write number `index` (0 = the first) fails with `error`.
  ScriptedTransport& fail_write(std::size_t index, std::string error) {
    write_errors_[index] = std::move(error);
    return *this;
  }
  ScriptedTransport& fail_clear(std::string error) {
    clear_error_ = std::move(error);
    return *this;
  }

  std::uint64_t now_ms() const { return now_; }
  auto clock() {
    return [this] { return now_; };
  }
  // Every call in order: "clear", "write AA 04 ...", "read 300".
  const std::vector<std::string>& calls() const { return calls_; }
  const std::vector<Bytes>& writes() const { return writes_; }

  Result<void> write_frame(const Bytes& bytes) override {
    calls_.push_back(fmt::format("write {:02X}", fmt::join(bytes, " ")));
    const std::size_t index = writes_.size();
    writes_.push_back(bytes);
    if (auto error = write_errors_.find(index); error != write_errors_.end()) {
      return fail(error->second);
    }
    if (!replies_.empty()) {
      std::uint64_t at = now_;
      for (auto& frame : replies_.front()) {
        at += frame.delay_ms;
        pending_.push_back({at, std::move(frame.bytes)});
      }
      replies_.pop_front();
    }
    return {};
  }

  Result<void> reset_buffers() override {
    calls_.push_back("reset");
    pending_.clear();
    return {};
  }

  // Drops what has arrived so far; frames still on their way arrive later.
  Result<void> clear_input() override {
    calls_.push_back("clear");
    if (!clear_error_.empty()) return fail(clear_error_);
    while (!pending_.empty() && pending_.front().first <= now_) pending_.pop_front();
    return {};
  }

  Result<Bytes> read_packet(std::uint64_t timeout_ms, std::uint8_t head) override {
    calls_.push_back(head == 0x55 ? fmt::format("read {}", timeout_ms)
                                  : fmt::format("read {} head {:02X}", timeout_ms, head));
    if (!pending_.empty() && pending_.front().first <= now_ + timeout_ms) {
      now_ = std::max(now_, pending_.front().first);
      Bytes frame = std::move(pending_.front().second);
      pending_.pop_front();
      return frame;
    }
    now_ += timeout_ms;
    return fail(kScriptedTimeout);
  }

  Result<Bytes> read_with_timeout(std::uint64_t timeout_ms) override {
    calls_.push_back(fmt::format("read_with_timeout {}", timeout_ms));
    now_ += timeout_ms;
    return Bytes{};
  }

  bool is_open() const override { return true; }

  Result<Bytes> transact(const Bytes& bytes, std::uint64_t timeout_ms) override {
    if (auto cleared = clear_input(); !cleared) return fail(cleared.error());
    if (auto written = write_frame(bytes); !written) return fail(written.error());
    now_ += 50;
    return read_packet(timeout_ms, 0x55);
  }

 private:
  std::uint64_t now_ = 0;
  std::deque<std::vector<ScriptedFrame>> replies_;
  std::deque<std::pair<std::uint64_t, Bytes>> pending_;
  std::map<std::size_t, std::string> write_errors_;
  std::string clear_error_;
  std::vector<std::string> calls_;
  std::vector<Bytes> writes_;
};

}  // namespace kuvra::protocol::testing
