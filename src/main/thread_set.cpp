#include "main/thread_set.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "common/log.hpp"

namespace kuvra::app {

ThreadSet::~ThreadSet() {
  // The program's state is never destroyed while threads run; in tests stop_and_join came first.
  // Threads still listed here would be joined by their destructors, so detach what is left to
  // keep a destructor from blocking on a thread that holds the last reference to its owner.
  for (auto& entry : entries_) {
    if (entry.thread.joinable() && entry.thread.get_id() == std::this_thread::get_id()) {
      entry.thread.detach();
    }
  }
}

std::optional<std::stop_source> ThreadSet::spawn(const char* name,
                                                 std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::nullopt;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = it->done->load() ? entries_.erase(it) : std::next(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    entries_.push_back(
        Entry{std::jthread([body = std::move(body), done, name](std::stop_token stop) {
                try {
                  body(stop);
                } catch (const std::exception& e) {
                  log_line(fmt::format("[main] {} 线程异常结束: {}", name, e.what()));
                } catch (...) {
                  log_line(fmt::format("[main] {} 线程异常结束", name));
                }
                done->store(true);
              }),
              done});
  } catch (const std::system_error& e) {
    log_line(fmt::format("[main] 无法创建 {} 线程: {}", name, e.what()));
    std::_Exit(1);
  }
  return entries_.back().thread.get_stop_source();
}

void ThreadSet::stop_and_join() {
  std::list<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    taken.swap(entries_);
  }
  for (auto& entry : taken) entry.thread.request_stop();
  for (auto& entry : taken) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

std::size_t ThreadSet::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace kuvra::app
