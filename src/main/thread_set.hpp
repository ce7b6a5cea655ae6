#pragma once
// The core's plain threads (poll, MIRO initialisation, scan watchdog, model probes). The program
// never waits for them; they are kept here only so that a test can stop them all and wait for
// them before the state they use goes away. Finished threads are reaped at the next start.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

namespace kuvra::app {

class ThreadSet {
 public:
  ThreadSet() = default;
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;
  ~ThreadSet();

  // Starts `body` on a thread of its own; its stop source, or none once the set is closed. An
  // exception escaping the body is logged and ends only that thread.
  std::optional<std::stop_source> spawn(const char* name,
                                        std::function<void(std::stop_token)> body);

  // Closes the set (later spawns start nothing), asks every thread to stop and waits for them.
  void stop_and_join();

  // Threads started and not yet reaped (for tests).
  std::size_t size();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Entry> entries_;
  bool closed_ = false;
};

}  // namespace kuvra::app
