#include "device/ble/ble_central.hpp"

namespace kuvra::device::ble {

std::optional<BleNotification> BleNotificationQueue::next() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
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
