// libqs4410's request engine and readers: one pending request at a time, answers matched by
// frame type on the MIDI driver's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "port_device.hpp"
#include "qs4410.h"

namespace qs4410 {

struct Timeouts {
  uint32_t request_ms = 2000;
  uint32_t confirm_ms = 300;
  uint32_t clock_report_ms = 1000;
};

class QsDevice : public midi_device::PortDevice {
 public:
  using Clock = std::function<uint64_t()>;  // ms since 1970

  QsDevice(midi_device::MidiPort& port, Timeouts timeouts = {}, Clock now_ms = {});

  int32_t read_status(QSDeviceStatus* out);
  int32_t read_device_info(QSDeviceInfo* out);
  int32_t read_exceptions(QSDeviceException* out, uint32_t capacity, uint32_t* count);
  int32_t sync_time(uint64_t epoch_ms, QSTimeSyncResult* out);

  void on_frame(const uint8_t* data, uint32_t len) override;

 private:
  bool request_response(uint8_t command, const uint8_t* args, size_t args_len, uint8_t type,
                        std::vector<uint8_t>& out, uint32_t timeout_ms);
  uint64_t now_ms() const;

  Timeouts timeouts_;
  Clock now_ms_;
  // The pending request's slot; every member below is guarded by pending_mutex_.
  std::mutex pending_mutex_;
  std::condition_variable pending_cv_;
  uint8_t pending_type_ = 0;
  bool pending_ready_ = false;
  std::vector<uint8_t> pending_payload_;
};

}  // namespace qs4410
