/*
 * Implements the cancel token and the notification queue, each of which hands state between
 * threads through one mutex and a condition variable. A cancel, an answer given through notify, a
 * push and a close each wake every waiter, which then checks its condition again under the lock.
 */
#include "device/ble/ble_central.hpp"

namespace kuvra::device::ble {

struct BleCancel::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool cancelled = false;
};

BleCancel::BleCancel() : shared_(std::make_shared<Shared>()) {}

void BleCancel::cancel() const {
  std::lock_guard lock(shared_->mutex);
  shared_->cancelled = true;
  shared_->changed.notify_all();
}

bool BleCancel::cancelled() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->cancelled;
}

void BleCancel::notify(const std::function<void()>& change) const {
  std::lock_guard lock(shared_->mutex);
  change();
  shared_->changed.notify_all();
}

bool BleCancel::wait_until(std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& ready) const {
  std::unique_lock lock(shared_->mutex);
  shared_->changed.wait_until(lock, deadline, [&] { return shared_->cancelled || ready(); });
  // ready is evaluated again after the wait, so a cancel that arrives together with the answer
  // still reports false, and a wait that reaches its deadline reports true if the answer came just
  // in time.
  return !shared_->cancelled && ready();
}

std::optional<BleNotification> BleNotificationQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // After close, notifications already queued are still handed out; only a queue that is both
  // closed and empty yields none.
  if (queue_.empty()) return std::nullopt;
  auto notification = std::move(queue_.front());
  queue_.pop_front();
  return notification;
}

void BleNotificationQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
}

void BleNotificationQueue::push(BleNotification notification) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  queue_.push_back(std::move(notification));
  ready_.notify_all();
}

bool BleNotificationQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace kuvra::device::ble
