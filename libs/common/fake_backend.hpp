// An in-memory MIDI system for deterministic tests: named ports, scripted failures, a record of
// every sent message and a responder that answers on a driver thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "midi_backend.hpp"

namespace midi_device {

class FakeBackend : public MidiBackend {
 public:
  using Bytes = std::vector<uint8_t>;
  // Gets each sent message and answers with the messages the device sends back.
  using Responder = std::function<std::vector<Bytes>(const Bytes& message)>;

  FakeBackend();
  ~FakeBackend() override;

  // nullopt marks a port whose capabilities cannot be read.
  std::vector<std::optional<std::string>> inputs;
  std::vector<std::optional<std::string>> outputs;
  uint32_t open_input_error = 0;
  uint32_t start_input_error = 0;
  uint32_t open_output_error = 0;
  uint32_t prepare_error = 0;
  uint32_t send_error = 0;
  // When set, decides each send's result by its message (0 sends it); send_error then stays unused.
  std::function<uint32_t(const Bytes& message)> send_result;
  bool never_done = false;

  void set_responder(Responder responder);
  // Delivers bytes as the driver would, from the driver thread; waits until they are handled.
  void deliver_long(const Bytes& message);
  void deliver_short(uint32_t packed);

  std::vector<Bytes> sent();
  // Every send tried, failed ones included.
  int send_attempts() const { return attempts_.load(); }
  // The stop flag of every input close, in order.
  std::vector<bool> input_closes();
  int opened_input() const { return in_id_; }
  int opened_output() const { return out_id_; }
  int aborted_sends() const { return aborted_; }

  // False: the system cannot be reached, and a listing then shows no port.
  bool reachable = true;

  bool list_ports() override {
    listed_ = reachable;
    return reachable;
  }
  uint32_t input_count() override { return listed_ ? static_cast<uint32_t>(inputs.size()) : 0; }
  uint32_t output_count() override { return listed_ ? static_cast<uint32_t>(outputs.size()) : 0; }
  std::optional<std::string> input_name(uint32_t id) override { return inputs.at(id); }
  std::optional<std::string> output_name(uint32_t id) override { return outputs.at(id); }
  uint32_t open_input(uint32_t id, InputSink& sink) override;
  uint32_t start_input() override { return start_input_error; }
  void close_input(bool stop) override;
  uint32_t open_output(uint32_t id) override;
  void close_output() override { out_id_ = -1; }
  uint32_t begin_send(const uint8_t* msg, size_t len, SendStage& failed_stage) override;
  bool send_done() override { return !never_done; }
  void end_send() override {}
  void abort_send() override { ++aborted_; }

 private:
  void post(std::function<void()> job, bool wait);
  void driver_loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t done_ = 0;
  size_t posted_ = 0;
  bool stop_ = false;
  InputSink* sink_ = nullptr;  // touched only on the driver thread
  int in_id_ = -1;
  int out_id_ = -1;
  int aborted_ = 0;
  std::atomic<int> attempts_{0};
  bool listed_ = true;
  std::vector<bool> input_closes_;
  std::vector<Bytes> sent_;
  Responder responder_;
  std::thread driver_;
};

}  // namespace midi_device
