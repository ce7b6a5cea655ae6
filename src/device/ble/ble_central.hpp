#pragma once
// The Bluetooth LE central the link drives: the few operations it needs of the platform's stack.
// Handles are opaque texts chosen by the backend (BlueZ: D-Bus object paths). Every operation that
// can hang takes its own time limit; a time-out is told apart from other failures because the
// link words the two differently. Error texts are shown to the user after the link's own prefix.
// The calls a scan or connect makes also take the link's cancel token: once it is cancelled the
// call returns at once, without waiting for the stack's answer.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace kuvra::device::ble {

struct BleError {
  std::string message;
  bool timed_out = false;
};
template <typename T>
using BleResult = std::expected<T, BleError>;

inline std::unexpected<BleError> ble_error(std::string message) {
  return std::unexpected<BleError>(BleError{std::move(message), false});
}
inline std::unexpected<BleError> ble_timeout(std::string message = "timed out") {
  return std::unexpected<BleError>(BleError{std::move(message), true});
}

using BleAddress = std::array<std::uint8_t, 6>;

// Shared by the link and the calls of one scan or connect. A reset cancels it, so that nobody
// waits for a stack that does not answer; an answer that comes later is dropped. Copies share one
// token.
class BleCancel {
 public:
  BleCancel();
  void cancel() const;
  bool cancelled() const;
  // Runs `change` under the token's lock and wakes its waits: how an answer that arrives on
  // another thread (a bus's event loop) hands itself over.
  void notify(const std::function<void()>& change) const;
  // Waits until `ready` holds (read under the token's lock), `deadline` passes or the token is
  // cancelled; true only in the first case.
  bool wait_until(std::chrono::steady_clock::time_point deadline,
                  const std::function<bool()>& ready) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// What the last advertisement of a peripheral carried.
struct BleAdvertisement {
  BleAddress address{};  // all zeros when none was advertised
  std::optional<std::string> local_name;
  std::optional<std::int16_t> rssi;  // dBm
};

struct BleCharacteristic {
  std::string uuid;             // lower-case hyphenated 36-character form
  std::uint8_t properties = 0;  // the Bluetooth characteristic-properties bits
  std::string handle;
};

struct BleService {
  std::string uuid;
  std::vector<BleCharacteristic> characteristics;  // in the stack's order
};

struct BleNotification {
  std::string uuid;  // of the notifying characteristic
  Bytes value;
};

// The notifications of one connected peripheral, in arrival order. Notifications that arrive
// before anyone reads are queued, so it is opened before the first subscription.
class BleNotificationStream {
 public:
  virtual ~BleNotificationStream() = default;
  // Blocks until the next notification; none once the connection has ended or after close().
  virtual std::optional<BleNotification> next() = 0;
  // Ends the stream for its reader; safe from any thread, any number of times.
  virtual void close() = 0;
};

// A stream fed by pushes from another thread (a backend's event thread, or a test).
class BleNotificationQueue final : public BleNotificationStream {
 public:
  std::optional<BleNotification> next() override;
  void close() override;
  // Never blocks; dropped once the stream is closed.
  void push(BleNotification notification);
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BleNotification> queue_;
  bool closed_ = false;
};

class BleCentral {
 public:
  using Limit = std::chrono::milliseconds;
  virtual ~BleCentral() = default;

  // The adapters in a stable order.
  virtual BleResult<std::vector<std::string>> adapters(const BleCancel& cancel) = 0;
  // Discovery of LE peripherals without service filter.
  virtual BleResult<void> start_scan(const std::string& adapter, const BleCancel& cancel) = 0;
  // Asked for even when the token is cancelled; never waited for beyond the token.
  virtual void stop_scan(const std::string& adapter, const BleCancel& cancel) = 0;
  // Every peripheral the adapter has seen so far; without limit when none is given.
  virtual BleResult<std::vector<std::string>> peripherals(const std::string& adapter,
                                                          std::optional<Limit> limit,
                                                          const BleCancel& cancel) = 0;
  virtual BleResult<std::optional<BleAdvertisement>> advertisement(const std::string& peripheral,
                                                                   const BleCancel& cancel) = 0;
  virtual BleAddress address(const std::string& peripheral) = 0;
  // A connect given up (timed out or cancelled) is withdrawn with a Disconnect the central does
  // not wait for.
  virtual BleResult<void> connect(const std::string& peripheral, Limit limit,
                                  const BleCancel& cancel) = 0;
  // Errors and time-outs of a disconnect change nothing for the link.
  virtual void disconnect(const std::string& peripheral, Limit limit) = 0;
  // Returns once the peripheral's services are known.
  virtual BleResult<void> discover_services(const std::string& peripheral, Limit limit,
                                            const BleCancel& cancel) = 0;
  // The services found by discovery; an error when the stack could not be asked.
  virtual BleResult<std::vector<BleService>> services(const std::string& peripheral,
                                                      const BleCancel& cancel) = 0;
  virtual BleResult<std::shared_ptr<BleNotificationStream>> notifications(
      const std::string& peripheral) = 0;
  virtual BleResult<void> subscribe(const std::string& peripheral, const BleCharacteristic& c,
                                    Limit limit, const BleCancel& cancel) = 0;
  // A write without response where the characteristic allows one.
  virtual BleResult<void> write(const std::string& peripheral, const BleCharacteristic& c,
                                std::span<const std::uint8_t> bytes, Limit limit,
                                const BleCancel& cancel) = 0;
};

// The clocks of the link: monotonic time for its limits and pauses, wall-clock seconds for the
// device clock. Tests run the link on a virtual one.
class BleClock {
 public:
  virtual ~BleClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
  virtual std::int64_t unix_seconds() = 0;
};

BleClock& system_ble_clock();

}  // namespace kuvra::device::ble
