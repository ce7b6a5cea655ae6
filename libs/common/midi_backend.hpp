// The operating system's MIDI ports as the port layer needs them. The port layer owns the logic
// (matching, reassembly, result codes, log lines); a backend only lists, opens, receives and sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib_log.hpp"

namespace midi_device {

// Receives the input port's traffic on the driver's thread.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // A short message packed as the driver reports it: status in the low byte, then data bytes.
  virtual void on_short_message(uint32_t packed) = 0;
  virtual void on_long_message(const uint8_t* data, size_t len) = 0;
};

enum class SendStage { Prepare, Send };

class MidiBackend {
 public:
  virtual ~MidiBackend() = default;

  // Takes the system's current ports as the view that the counts, names and opens below refer to,
  // both directions at once. False when the MIDI system cannot be reached: the view is then empty,
  // and that is a failure, not a system without ports.
  virtual bool list_ports() { return true; }
  virtual uint32_t input_count() = 0;
  virtual uint32_t output_count() = 0;
  // The port's product name, or none when its capabilities cannot be read.
  virtual std::optional<std::string> input_name(uint32_t id) = 0;
  virtual std::optional<std::string> output_name(uint32_t id) = 0;

  // Results are 0 or the system's error number.
  virtual uint32_t open_input(uint32_t id, InputSink& sink) = 0;
  virtual uint32_t start_input() = 0;
  // Resets (and with stop, stops) the input, takes its buffers back and closes it.
  virtual void close_input(bool stop) = 0;
  virtual uint32_t open_output(uint32_t id) = 0;
  virtual void close_output() = 0;

  // Hands one whole SysEx message to the driver; on failure names the stage that failed.
  virtual uint32_t begin_send(const uint8_t* msg, size_t len, SendStage& failed_stage) = 0;
  virtual bool send_done() = 0;
  // Called once the driver is finished with the message, or after abort_send.
  virtual void end_send() = 0;
  // Takes back a message the driver did not finish in time.
  virtual void abort_send() = 0;

  // Lets go of what the backend keeps of the MIDI system between calls; the process is ending.
  virtual void release_system() {}
};

// The platform's backend: RtMidi over JACK on Linux, winmm on Windows. Its JACK clients are named
// after client_prefix; ports of both device libraries' own clients are never listed.
// log_close_failures: whether buffers that cannot be taken back at close are logged.
std::unique_ptr<MidiBackend> make_system_backend(Logger& log, const char* log_tag,
                                                 const char* client_prefix,
                                                 bool log_close_failures);

// Keeps the calling module mapped until the process ends, so a driver callback can never run
// code that was unloaded. Idempotent.
void pin_this_module();

}  // namespace midi_device
