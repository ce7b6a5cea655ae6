#pragma once
// The one shared application state: the links, the connection kind and its labels, the I/O lock,
// the flags and counters of the connect, scan and poll machinery, and the caches the page reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "device/buffered_transport.hpp"
#include "device/ch9347_transport.hpp"
#include "device/midi_transport.hpp"
#include "device/miro/miro_link.hpp"
#include "main/ble_port.hpp"
#include "main/core_clock.hpp"
#include "main/thread_set.hpp"
#include "main/update/update.hpp"
#include "records/records.hpp"

namespace kuvra::app {

// The current link. 1 is reserved: no link produces it, and every dispatch treats any value other
// than 2 to 5 like None.
enum class ConnectionKind : std::uint8_t {
  None = 0,
  Reserved = 1,
  Ch9347 = 2,
  Midi = 3,
  Ble = 4,
  Miro = 5
};

inline constexpr const char* kLabelCh9347 = "ULVO-CH9347";
inline constexpr const char* kLabelMidi = "ULVO-MIDI";
inline constexpr const char* kLabelBle = "ULVO-BLE";
inline constexpr const char* kLabelMiro = "MIRO";

// Every wait of the core, at its real value. Tests keep these and run the core on a scaled clock.
struct CoreTimings {
  milliseconds poll_period{1000};
  milliseconds poll_busy_step{100};
  milliseconds poll_retry{200};
  milliseconds device_info_period{2000};
  milliseconds alarm_refresh{30000};
  milliseconds stop_polling_grace{150};
  milliseconds miro_init_wait{1500};
  milliseconds miro_alarm_pass_pause{400};
  milliseconds miro_alarm_limit{5000};
  milliseconds scan_cancel_wait{15000};
  milliseconds connect_wait_step{100};
  milliseconds ble_wait_step{20};
  milliseconds midi_retry_pause{400};
  milliseconds scan_watchdog{45000};
  milliseconds probe_timeout{8000};
  milliseconds busy_port_budget{12000};
  milliseconds model_read_pause{500};
  milliseconds probe_close_pause{150};
  milliseconds update_check_delay{5000};
  milliseconds exit_disconnect_wait{1000};
};

inline constexpr std::uint32_t POLL_MAX_FAILURES = 3;

// What start-up injects: where each link finds its library, the clocks, the Bluetooth link and how
// the process ends. The defaults are the program's own.
struct CoreOptions {
  device::LinkOptions ch9347;
  device::LinkOptions midi;
  device::MiroOptions miro;
  device::MiroClock* miro_clock = nullptr;  // nullptr: the system clocks
  CoreClock* clock = nullptr;               // nullptr: the system clocks
  CoreTimings timings;
  std::shared_ptr<BlePort> ble;          // nullptr: no adapter
  std::function<void(int)> end_process;  // nullptr: end the process at once
};

// A value behind its own mutex, held only to read or replace it.
template <typename T>
class Guarded {
 public:
  explicit Guarded(T value = {}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

struct AppState {
  explicit AppState(CoreOptions options);

  CoreOptions options;
  CoreClock& clock;
  const CoreTimings& timings() const { return options.timings; }

  device::MiroLink miro_link;
  device::MidiTransport midi_link;
  Guarded<std::string> connect_error;
  std::mutex poll_thread_mutex;
  std::optional<std::stop_source> poll_thread;  // the newest poll thread's stop request
  Guarded<std::string> device_label;
  Guarded<std::string> protocol_label;
  device::Ch9347Transport ch9347_link;
  std::shared_ptr<BlePort> ble_link;
  Guarded<records::RealtimeData> realtime_cache;
  std::shared_ptr<update::PendingUpdate> pending_update;
  std::atomic<std::uint32_t> connection_generation{0};
  std::mutex io_lock;
  Guarded<ConnectionKind> kind{ConnectionKind::None};
  std::atomic<bool> polling{false};
  std::atomic<bool> scanning{false};
  std::atomic<bool> scan_cancel{false};
  std::atomic<bool> miro_initializing{false};
  std::atomic<bool> ble_initializing{false};
  std::atomic<bool> miro_busy{false};

  // Raised by every MIRO post-connect start: only the newest one ends "miro://init".
  std::atomic<std::uint32_t> miro_generation{0};
  // Connects under way (from their start to their record): the scan's probes keep off the
  // libraries meanwhile.
  std::atomic<int> connecting{0};
  // Raised as each connect begins and ends, so that the connection and the connects under way can
  // be read as of one moment (see `connection_open_or_coming`).
  std::atomic<std::uint64_t> connect_changes{0};
  // Raised by every connect and by disconnect_device; a wired connect that takes the I/O lock, or
  // a try-all whose MIRO or Bluetooth step finishes, after a newer connect or a disconnect began
  // leaves the state alone.
  std::atomic<std::uint64_t> connect_sequence{0};
  // The token of the scan that holds `scanning` (0: none); each scan ends only its own.
  std::atomic<std::uint64_t> scan_sequence{0};
  std::atomic<std::uint64_t> current_scan{0};

  ThreadSet threads;
};

// The kind as dispatched on: values other than 2 to 5 read as None.
ConnectionKind current_kind(const AppState& state);
std::string label_of(ConnectionKind kind);

// Closes every link and resets the connection; the caller holds the I/O lock.
void disconnect_all(AppState& state);
std::unique_lock<std::mutex> lock_io(AppState& state);
bool is_miro_connected(const AppState& state);

// Whether a connection stands or a connect is under way. A connect closes the links it replaces
// before it opens its own, so the kind alone reads None meanwhile, though a connection is coming.
bool connection_open_or_coming(const AppState& state);

// Holds `connecting` raised for its lifetime, or until `end`. A connect ends it before the page
// hears its answer: copies of the task that holds it can outlive the answer, and a status read
// meanwhile would tell a connection that is neither coming nor made.
class ConnectingScope {
 public:
  explicit ConnectingScope(AppState& state) : state_(state) {
    state_.connecting.fetch_add(1);
    state_.connect_changes.fetch_add(1);
  }
  ~ConnectingScope() { end(); }
  void end() {
    if (ended_.exchange(true)) return;
    state_.connecting.fetch_sub(1);
    state_.connect_changes.fetch_add(1);
  }
  ConnectingScope(const ConnectingScope&) = delete;
  ConnectingScope& operator=(const ConnectingScope&) = delete;

 private:
  AppState& state_;
  std::atomic<bool> ended_{false};
};

}  // namespace kuvra::app
