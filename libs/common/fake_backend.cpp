/*
 * A single driver thread runs queued jobs first in first out, so the sink is set, cleared and
 * called from that thread alone, as by a real driver. A waiting post blocks until the finished
 * count reaches its ticket, and by then every earlier job has also run. begin_send records each
 * message, then queues the responder's replies without waiting.
 */
#include "fake_backend.hpp"

namespace midi_device {

// driver_ is declared last in the class, so the mutex, queue and counters exist before the thread
// starts.
FakeBackend::FakeBackend() : driver_([this] { driver_loop(); }) {}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  driver_.join();
}

void FakeBackend::driver_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    // On stop the loop still drains the queue, so a poster waiting on its ticket is not left
    // blocked.
    if (jobs_.empty()) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // The lock is let go while a job runs, so other threads can post or read sent() meanwhile.
    lock.unlock();
    job();
    lock.lock();
    ++done_;
    cv_.notify_all();
  }
}

void FakeBackend::post(std::function<void()> job, bool wait) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  // With jobs already numbered 1 and 2, for example, this one gets ticket 3, and a waiting caller
  // returns once done_ is 3.
  const size_t ticket = ++posted_;
  cv_.notify_all();
  if (wait) cv_.wait(lock, [&] { return done_ >= ticket; });
}

void FakeBackend::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

void FakeBackend::deliver_long(const Bytes& message) {
  post(
      [this, message] {
        if (sink_ != nullptr) sink_->on_long_message(message.data(), message.size());
      },
      true);
}

void FakeBackend::deliver_short(uint32_t packed) {
  post(
      [this, packed] {
        if (sink_ != nullptr) sink_->on_short_message(packed);
      },
      true);
}

std::vector<FakeBackend::Bytes> FakeBackend::sent() {
  std::lock_guard lock(mutex_);
  return sent_;
}

uint32_t FakeBackend::open_input(uint32_t id, InputSink& sink) {
  if (open_input_error != 0) return open_input_error;
  in_id_ = static_cast<int>(id);
  post([this, &sink] { sink_ = &sink; }, true);
  return 0;
}

std::vector<bool> FakeBackend::input_closes() {
  std::lock_guard lock(mutex_);
  return input_closes_;
}

void FakeBackend::close_input(bool stop) {
  {
    std::lock_guard lock(mutex_);
    input_closes_.push_back(stop);
  }
  // Like a driver: once the close returns, no callback runs any more.
  post([this] { sink_ = nullptr; }, true);
  in_id_ = -1;
}

uint32_t FakeBackend::open_output(uint32_t id) {
  if (open_output_error != 0) return open_output_error;
  out_id_ = static_cast<int>(id);
  return 0;
}

uint32_t FakeBackend::begin_send(const uint8_t* msg, size_t len, SendStage& failed_stage) {
  ++attempts_;
  if (prepare_error != 0) {
    failed_stage = SendStage::Prepare;
    return prepare_error;
  }
  Bytes message(msg, msg + len);
  if (const uint32_t failed = send_result ? send_result(message) : send_error; failed != 0) {
    failed_stage = SendStage::Send;
    return failed;
  }
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    sent_.push_back(message);
    // The responder is copied under the lock, so a concurrent set_responder cannot change it
    // midway.
    responder = responder_;
  }
  if (responder) {
    // Answers come later on the driver thread, as from a real device.
    post(
        [this, responder, message] {
          for (const auto& reply : responder(message)) {
            if (sink_ != nullptr) sink_->on_long_message(reply.data(), reply.size());
          }
        },
        false);
  }
  return 0;
}

}  // namespace midi_device
