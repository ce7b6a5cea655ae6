/*
 * Drives one input/output port pair over a MidiBackend for both libraries, with Flavor choosing
 * the log lines and one listing rule. Opening lists the ports once and picks each side by name
 * fragment or by number. It opens the input before the output and marks the pair open only when
 * every chosen side succeeded; a failed output closes the input again. Driver callbacks feed
 * incoming bytes into the reassembler, which calls on_sysex_frame and from there the registered
 * frame handler. closing_ is raised around each close so callbacks that arrive meanwhile are
 * dropped, and sends wait for the driver only up to a timeout.
 */
#include "midi_port.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace midi_device {
namespace {

// Marks a side with no port chosen; passing it to open_device_by_id leaves that side closed.
constexpr uint32_t kNoPort = 0xFFFFFFFFu;
constexpr size_t kMaxNameLen = 31;
// A listed line longer than this is cut by snprintf, its newline included.
constexpr size_t kListLineSize = 256;
constexpr size_t kRawLineSize = 1024;

}  // namespace

MidiPort::MidiPort(Flavor flavor, protocol::BitOrder order, protocol::ManufacturerId& mfr_id,
                   MidiBackend& backend, Logger& log)
    : flavor_(flavor), order_(order), mfr_id_(mfr_id), backend_(backend), log_(log), rx_(order) {
  // The receiver loads the id here and again at each open, so a changed id applies from the next
  // open on.
  load_receiver_id();
  // The forwarder is fixed for the port's lifetime; it only looks at the frame handler slot.
  rx_.set_callback(&MidiPort::on_sysex_frame, this);
  // Real sleeps by default; set_sleep replaces this for tests.
  sleep_ = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

MidiPort::~MidiPort() = default;

int32_t MidiPort::enum_devices(char* buffer, uint32_t length) {
  // A zero length leaves no room even for the terminator, so nothing is written.
  if (buffer == nullptr || length == 0) return kInvalidArgument;
  // A system that cannot be reached is not one without ports: the caller must not take the empty
  // text for a list.
  if (!backend_.list_ports()) {
    buffer[0] = '\0';
    return kOpenFailed;
  }
  std::string text;
  char line[kListLineSize];
  const uint32_t inputs = backend_.input_count();
  // Without an input the tunnel is useless, so libsyxpipe lists nothing at all then.
  if (inputs > 0 || flavor_ == Flavor::Qs4410) {
    for (uint32_t i = 0; i < inputs; ++i) {
      if (auto name = backend_.input_name(i)) {
        // Lines read like "[IN 0] name"; a port whose name cannot be read is skipped, leaving a
        // gap in the numbers.
        std::snprintf(line, sizeof line, "[IN %u] %s\n", i, name->c_str());
        text += line;
      }
    }
    const uint32_t outputs = backend_.output_count();
    for (uint32_t i = 0; i < outputs; ++i) {
      if (auto name = backend_.output_name(i)) {
        std::snprintf(line, sizeof line, "[OUT %u] %s\n", i, name->c_str());
        text += line;
      }
    }
  }
  // The text is cut to length - 1 bytes so the terminator always fits: with length 10 at most 9
  // characters are copied, and the result is still kOk.
  const size_t copied = text.size() < length - 1 ? text.size() : length - 1;
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  buffer[length - 1] = '\0';
  return kOk;
}

void MidiPort::load_receiver_id() {
  uint8_t id[3];
  size_t len = mfr_id_.get(id);
  // A stored length other than 1 or 3 falls back to 3 bytes for Syxpipe and 1 for Qs4410, taking
  // whatever bytes get filled in.
  if (len != 1 && len != 3) len = flavor_ == Flavor::Syxpipe ? 3 : 1;
  rx_.set_id(id, len);
}

int32_t MidiPort::open_device(const char* name) {
  // Unlike open_device_by_id, this call does not close an open pair; it refuses.
  if (opened_.load()) return kAlreadyOpen;
  load_receiver_id();
  const bool syx = flavor_ == Flavor::Syxpipe;
  const char* shown = name != nullptr ? name : "(null)";
  if (syx) {
    log_.log(LogLevel::Info, tag(), "Searching for device with substring: '%s'", shown);
  } else {
    log_.log(LogLevel::Info, tag(), "Searching for MIDI device: '%s'", shown);
  }
  // Both sides are chosen from one view of the ports, so a pair is never opened by halves because
  // one direction could not be listed.
  if (!backend_.list_ports()) return kOpenFailed;
  uint32_t in_id = kNoPort;
  uint32_t out_id = kNoPort;
  std::string in_name;
  std::string out_name;
  // An empty or null name takes port 0 of each direction that has any ports.
  if (name != nullptr && *name != '\0') {
    in_id = find_port(true, name, in_name);
    out_id = find_port(false, name, out_name);
  } else {
    if (backend_.input_count() > 0) in_id = 0;
    if (backend_.output_count() > 0) out_id = 0;
  }
  // One matching direction is enough; the other side then stays closed.
  if (in_id == kNoPort && out_id == kNoPort) {
    log_.log(LogLevel::Error, tag(), syx ? "No matching device found" : "No matching MIDI device");
    return kNoMatchingPort;
  }
  // Input opens first so a failing output can close it again; on any failure opened_ stays false.
  if (in_id != kNoPort && !open_input_side(in_id, in_name)) return kOpenFailed;
  if (out_id != kNoPort && !open_output_side(out_id, out_name, false)) return kOpenFailed;
  if (syx) {
    log_.log(LogLevel::Info, tag(), "Device opened: IN='%s' OUT='%s'", in_name.c_str(),
             out_name.c_str());
  } else {
    log_.log(LogLevel::Info, tag(), "MIDI device opened: IN='%s' OUT='%s'", in_name.c_str(),
             out_name.c_str());
  }
  return finish_open();
}

int32_t MidiPort::open_device_by_id(uint32_t out_id, uint32_t in_id) {
  const bool syx = flavor_ == Flavor::Syxpipe;
  if (opened_.load()) {
    log_.log(LogLevel::Warn, tag(),
             syx ? "open_device_by_id: device still marked open, closing first"
                 : "already open, closing first");
    close_device();
  }
  load_receiver_id();
  // With both sides given as kNoPort the ports are not listed, and the call ends below with
  // kInvalidArgument.
  if ((in_id != kNoPort || out_id != kNoPort) && !backend_.list_ports()) return kOpenFailed;
  // A number at or above the port count is skipped like no port; the log still names it.
  const bool open_in = in_id != kNoPort && in_id < backend_.input_count();
  const bool open_out = out_id != kNoPort && out_id < backend_.output_count();
  // Numbers that name no port leave nothing open; that is not a usable pair.
  if (!open_in && !open_out) {
    if (syx) log_.log(LogLevel::Error, tag(), "open_device_by_id: both IDs are invalid");
    return kInvalidArgument;
  }
  // The logged name is empty when the port's name cannot be read; opening still goes ahead.
  if (open_in && !open_input_side(in_id, backend_.input_name(in_id).value_or(""))) {
    return kOpenFailed;
  }
  if (open_out && !open_output_side(out_id, backend_.output_name(out_id).value_or(""), true)) {
    return kOpenFailed;
  }
  if (syx) {
    log_.log(LogLevel::Info, tag(), "Device opened by ID: IN=%u OUT=%u", in_id, out_id);
  } else {
    log_.log(LogLevel::Info, tag(), "MIDI device opened by ID IN=%u OUT=%u", in_id, out_id);
  }
  return finish_open();
}

uint32_t MidiPort::find_port(bool input, const char* name, std::string& matched) {
  const bool syx = flavor_ == Flavor::Syxpipe;
  const char* direction = input ? "input" : "output";
  const char* side = input ? "IN" : "OUT";
  const uint32_t count = input ? backend_.input_count() : backend_.output_count();
  if (syx) log_.log(LogLevel::Debug, tag(), "Found %u MIDI %s devices", count, direction);
  uint32_t found = kNoPort;
  for (uint32_t i = 0; i < count; ++i) {
    auto port = input ? backend_.input_name(i) : backend_.output_name(i);
    if (!port) continue;
    if (syx) log_.log(LogLevel::Debug, tag(), "  [%s %u] %s", side, i, port->c_str());
    // Matching is a case-sensitive substring test. The first hit wins, but the loop goes on so
    // every port is still logged.
    if (found == kNoPort && port->find(name) != std::string::npos) {
      found = i;
      matched = port->substr(0, kMaxNameLen);
      if (syx) {
        log_.log(LogLevel::Info, tag(), "Matched MIDI %s: [%s %u] %s", direction, side, i,
                 port->c_str());
      }
    }
  }
  return found;
}

bool MidiPort::open_input_side(uint32_t id, const std::string& name) {
  const bool syx = flavor_ == Flavor::Syxpipe;
  if (syx) log_.log(LogLevel::Info, tag(), "Opening MIDI input: %s (ID=%u)", name.c_str(), id);
  // The port itself is the sink, so from here on the driver's thread calls on_short_message and
  // on_long_message.
  if (uint32_t r = backend_.open_input(id, *this); r != 0) {
    log_.log(LogLevel::Error, tag(),
             syx ? "Failed to open MIDI input device: %lu" : "midiInOpen failed %lu",
             static_cast<unsigned long>(r));
    return false;
  }
  if (uint32_t r = backend_.start_input(); r != 0) {
    if (syx) {
      log_.log(LogLevel::Error, tag(), "Failed to start MIDI input: %lu",
               static_cast<unsigned long>(r));
    }
    backend_.close_input(false);
    return false;
  }
  in_open_ = true;
  if (syx) log_.log(LogLevel::Info, tag(), "MIDI input opened successfully");
  return true;
}

bool MidiPort::open_output_side(uint32_t id, const std::string& name, bool by_id) {
  const bool syx = flavor_ == Flavor::Syxpipe;
  if (syx) {
    log_.log(LogLevel::Info, tag(), "Opening MIDI output: %s (ID=%u)", name.c_str(), id);
    if (!by_id) log_.log(LogLevel::Debug, tag(), "Calling midiOutOpen with CALLBACK_NULL");
  }
  const uint32_t r = backend_.open_output(id);
  // by_id suppresses both debug lines around the open call.
  if (syx && !by_id) {
    log_.log(LogLevel::Debug, tag(), "midiOutOpen returned: %lu", static_cast<unsigned long>(r));
  }
  if (r != 0) {
    log_.log(LogLevel::Error, tag(),
             syx ? "Failed to open MIDI output device: %lu" : "midiOutOpen failed %lu",
             static_cast<unsigned long>(r));
    // Undoes an input opened just before. closing_ is raised so callbacks during the close are
    // dropped, and the reassembler's partial frame is cleared.
    if (in_open_) {
      closing_.store(true);
      backend_.close_input(syx);
      rx_.reset();
      in_open_ = false;
      closing_.store(false);
    }
    return false;
  }
  out_open_ = true;
  if (syx) log_.log(LogLevel::Info, tag(), "MIDI output opened successfully");
  return true;
}

int32_t MidiPort::finish_open() {
  opened_.store(true);
  // Runs after each successful open; pinning is idempotent, so only the first open has an effect.
  pin_this_module();
  return kOk;
}

int32_t MidiPort::close_device() {
  if (!opened_.load()) return kNotOpen;
  // Raised first so driver callbacks arriving while the sides close feed nothing into the
  // reassembler.
  closing_.store(true);
  if (in_open_) backend_.close_input(true);
  if (out_open_) backend_.close_output();
  // The input is closed, so the driver thread no longer feeds the reassembler.
  rx_.reset();
  in_open_ = false;
  out_open_ = false;
  closing_.store(false);
  // Cleared last, so is_opened stays true until the close has finished.
  opened_.store(false);
  log_.log(LogLevel::Info, tag(), "MIDI device closed");
  return kOk;
}

int32_t MidiPort::send_data(const uint8_t* payload, uint32_t len, uint32_t timeout_ms) {
  const bool syx = flavor_ == Flavor::Syxpipe;
  if (!opened_.load() || !out_open_) return kNotOpen;
  if (payload == nullptr || len == 0 || len > protocol::kSysexMaxPayload) return kInvalidArgument;
  uint8_t id[3];
  // The id is read fresh for each send, while reception keeps the one loaded at open. An id length
  // other than 1 or 3 makes encoding fail with kSendFailed.
  const size_t id_len = mfr_id_.get(id);
  uint8_t tx[protocol::kSysexBufferSize];
  const size_t n = protocol::sysex_encode(order_, payload, len, id, id_len, tx, sizeof tx);
  if (n == 0) {
    if (syx) {
      log_.log(LogLevel::Error, tag(), "send_data: sysex_encode failed, len=%lu",
               static_cast<unsigned long>(len));
    }
    return kSendFailed;
  }
  SendStage stage = SendStage::Prepare;
  if (uint32_t r = backend_.begin_send(tx, n, stage); r != 0) {
    if (syx) {
      log_.log(LogLevel::Error, tag(),
               stage == SendStage::Prepare ? "send_data: midiOutPrepareHeader failed: %lu"
                                           : "send_data: midiOutLongMsg failed: %lu",
               static_cast<unsigned long>(r));
    }
    return kSendFailed;
  }
  // A driver that never finishes the message must not hold the caller for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!backend_.send_done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      backend_.abort_send();
      backend_.end_send();
      if (syx) {
        log_.log(LogLevel::Error, tag(), "send_data: not sent within %u ms", timeout_ms);
      }
      return kSendFailed;
    }
    sleep_(1);
  }
  backend_.end_send();
  if (syx) {
    log_.log(LogLevel::Debug, tag(), "send_data: sent sysex frame %zu bytes (raw=%lu)", n,
             static_cast<unsigned long>(len));
  } else {
    log_.log(LogLevel::Debug, tag(), "sent sysex %zu bytes (raw=%u)", n, len);
  }
  return kOk;
}

void MidiPort::on_short_message(uint32_t packed) {
  // Short messages are dropped until a frame handler is registered.
  if (closing_.load() || frame_handler_.load() == nullptr) return;
  // The three packed bytes go in low byte first: status, then the two data bytes.
  rx_.feed(static_cast<uint8_t>(packed));
  rx_.feed(static_cast<uint8_t>(packed >> 8));
  rx_.feed(static_cast<uint8_t>(packed >> 16));
}

void MidiPort::on_long_message(const uint8_t* data, size_t len) {
  if (closing_.load() || data == nullptr || len == 0) return;
  if (flavor_ == Flavor::Syxpipe) {
    char raw[kRawLineSize];
    size_t w = 0;
    // Each byte takes three characters, and the loop stops before a fourth would not fit. So at
    // most 341 bytes (1023 characters) are shown, while every byte is still fed below.
    for (size_t i = 0; i < len && w + 4 <= sizeof raw; ++i) {
      w += std::snprintf(raw + w, sizeof raw - w, " %02X", data[i]);
    }
    raw[w] = '\0';
    log_.log(LogLevel::Error, tag(), "LONGDATA raw:%s", raw);
  }
  // Fed even without a handler; on_sysex_frame then drops the decoded payload.
  for (size_t i = 0; i < len; ++i) rx_.feed(data[i]);
}

// Static trampoline registered with the reassembler at construction. self is this port, and an
// empty payload is never passed on.
void MidiPort::on_sysex_frame(const uint8_t* data, size_t len, void* self) {
  auto* handler = static_cast<MidiPort*>(self)->frame_handler_.load();
  if (len != 0 && handler != nullptr) handler->on_frame(data, static_cast<uint32_t>(len));
}

}  // namespace midi_device
