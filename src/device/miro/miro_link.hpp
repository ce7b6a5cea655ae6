#pragma once
// The link to a MIRO-family power bank through libqs4410: port listing and candidate
// classification, the scan's model probe, open/close and the raw request path.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "device/miro/miro_candidates.hpp"
#include "device/miro/miro_clock.hpp"
#include "device/miro/qs4410_library.hpp"
#include "protocol/records.hpp"

namespace kuvra::device {

// One entry of the link's alarm cache.
struct CachedAlarm {
  std::string dedup_key;
  protocol::AlarmItem alarm;
};

// The one MIRO link of the process. Locks nest library -> port_name -> alarm_cache.
struct MiroLink {
  explicit MiroLink(MiroClock& clock = system_miro_clock(), MiroOptions options = {})
      : clock(&clock), options(std::move(options)) {}

  std::mutex port_name_mutex;
  std::string port_name;
  std::mutex alarm_cache_mutex;
  std::vector<CachedAlarm> alarm_cache;
  // Every library call of the link holds this mutex; once loaded the library stays bound.
  std::mutex library_mutex;
  std::optional<Qs4410Library> library;
  std::atomic<std::uint32_t> device_clock{0};
  std::atomic<std::uint32_t> expected_exception_count{0};
  std::atomic<std::uint32_t> read_budget{0};
  std::atomic<std::uint16_t> cycle_count{0};
  std::atomic<bool> port_open{false};
  MiroClock* clock;
  MiroOptions options;
};

// Result of one model probe of the scan.
struct ProbeOutcome {
  enum class Kind { Model, PortBusy, NoResponse, InUse };
  Kind kind = Kind::NoResponse;
  std::string model;  // for Model only

  static ProbeOutcome with_model(std::string model) { return {Kind::Model, std::move(model)}; }
  static ProbeOutcome port_busy() { return {Kind::PortBusy, {}}; }
  static ProbeOutcome no_response() { return {Kind::NoResponse, {}}; }
  static ProbeOutcome in_use() { return {Kind::InUse, {}}; }

  // "Model", "PortBusy", "NoResponse" or "InUse".
  std::string_view variant_name() const;
  // The variant name; Model carries its text: Model("RX300").
  std::string debug_text() const;
  bool operator==(const ProbeOutcome&) const = default;
};

Result<std::vector<MiroCandidate>> miro_enumerate(const MiroOptions& options = {});
ProbeOutcome miro_probe_model(const std::string& port, MiroClock& clock = system_miro_clock(),
                              const MiroOptions& options = {});
Result<void> miro_open(MiroLink& link, const std::string& port);
// Closes the port when open; never fails. When libqs4410's gate stays busy past the wait, its
// close runs as soon as the gate frees, before any other call into the library.
void miro_close(MiroLink& link);
// Opens the first strong candidate, else the first weak one whose probe reads a model.
Result<std::string> miro_connect_first(MiroLink& link);

bool miro_register_receive(const Qs4410Library& library);
// The receive callback handed to QSReadData; runs on the MIDI driver's thread.
void miro_on_frame(const std::uint8_t* data, std::uint32_t length);
// Frames waiting in the process-wide receive queue.
std::size_t miro_rx_queue_length();

// Sends one report and waits for a frame of the expected type; its payload, or none. The caller
// holds the link's library mutex or owns a temporary library.
std::optional<Bytes> miro_request(const Qs4410Library& library, std::uint8_t command,
                                  std::span<const std::uint8_t> payload, std::uint8_t expected_type,
                                  std::uint16_t timeout_ms, MiroClock& clock);
// The bytes of one product-information page (0..5), or none.
std::optional<Bytes> miro_read_info_page(const Qs4410Library& library, std::uint8_t page,
                                         MiroClock& clock);

}  // namespace kuvra::device
