// A simulated MIRO power bank: answers host reports with frames as the device family does.
// Used in-process by tests and by the miro_sim program behind MIDI ports.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace miro_sim {

using Bytes = std::vector<uint8_t>;

struct Faults {
  int unanswered_page = -1;       // this product-information page is never answered
  bool short_status = false;      // status payloads of 34 bytes
  bool wrong_frame_type = false;  // every answer carries a type the host does not wait for
  bool bad_crc = false;           // every answer fails its CRC
  bool clock_stuck = false;       // the clock reads 0 whatever is set
};

struct Config {
  Faults faults;
  uint32_t exception_records = 7;  // records held by the device
  uint32_t batch_size = 5;         // records per exception-log answer
  uint32_t initial_clock = 1000;   // device clock at start, s since 2026-01-01
};

class MiroModel {
 public:
  // now_s: a monotonic seconds source that makes the clock tick (tests inject their own).
  explicit MiroModel(Config config = {}, std::function<uint64_t()> now_s = {});

  // One host report in, the device's answer frames out (none for clock reports).
  std::vector<Bytes> handle(const Bytes& report);

  // The device clock now, s since 2026-01-01 (for tests of the clock setting).
  uint32_t clock() const;

 private:
  Bytes frame(uint8_t type, const Bytes& payload) const;
  Bytes status_payload() const;
  Bytes info_page(uint8_t index) const;
  Bytes exception_batch();
  void apply_clock_report(const Bytes& report);
  uint32_t clock_locked() const;

  Config config_;
  std::function<uint64_t()> now_s_;
  mutable std::mutex mutex_;
  uint8_t block_[240] = {};
  uint32_t clock_base_ = 0;
  uint64_t clock_set_at_ = 0;
  Bytes pending_time_;  // from the last clock-set report, taken on a valid commit
  uint32_t next_record_ = 0;
};

}  // namespace miro_sim
