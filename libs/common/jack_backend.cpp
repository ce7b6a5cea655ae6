// MIDI ports on Linux: RtMidi over a JACK server. Each RtMidi object is a JACK client of its own,
// so a device's two directions appear under different client names; ports are therefore listed
// by their short name (after the first ':'), which both directions share.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "jack_port_names.hpp"
#include "midi_backend.hpp"

namespace midi_device {
namespace {

std::atomic<Logger*> g_jack_logger{nullptr};
const char* g_jack_tag = "jack";

void jack_error_line(const char* text) {
  if (Logger* log = g_jack_logger.load()) log->log(LogLevel::Error, g_jack_tag, "jack: %s", text);
}

void jack_info_line(const char* text) {
  if (Logger* log = g_jack_logger.load()) log->log(LogLevel::Debug, g_jack_tag, "jack: %s", text);
}

class JackBackend : public MidiBackend {
 public:
  JackBackend(Logger& log, const char* tag, const char* prefix)
      : log_(log), tag_(tag), prefix_(prefix) {}

  ~JackBackend() override {
    close_input(true);
    close_output();
  }

  uint32_t input_count() override { return refresh(lister<RtMidiIn>(list_in_, "list in"), ins_); }
  uint32_t output_count() override {
    return refresh(lister<RtMidiOut>(list_out_, "list out"), outs_);
  }
  std::optional<std::string> input_name(uint32_t id) override { return name_of(ins_, id); }
  std::optional<std::string> output_name(uint32_t id) override { return name_of(outs_, id); }

  uint32_t open_input(uint32_t id, InputSink& sink) override {
    if (id >= ins_.size()) return 1;
    try {
      auto in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, prefix_ + " in");
      in->setErrorCallback(&JackBackend::rtmidi_error, this);
      // Ready to deliver before the connection exists, so no early message waits in a queue.
      sink_ = &sink;
      in->setCallback(&JackBackend::on_input, this);
      in->ignoreTypes(false, true, true);
      if (!open_by_full_name(*in, ins_[id], "in")) return 1;
      in_ = std::move(in);
      return 0;
    } catch (const std::exception& e) {
      log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
      return 1;
    }
  }

  uint32_t start_input() override { return in_ ? 0 : 1; }

  void close_input(bool) override {
    // Closing the JACK client waits for its process thread, so no callback runs afterwards.
    in_.reset();
    sink_ = nullptr;
  }

  uint32_t open_output(uint32_t id) override {
    if (id >= outs_.size()) return 1;
    try {
      auto out = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, prefix_ + " out");
      out->setErrorCallback(&JackBackend::rtmidi_error, this);
      if (!open_by_full_name(*out, outs_[id], "out")) return 1;
      out_ = std::move(out);
      return 0;
    } catch (const std::exception& e) {
      log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
      return 1;
    }
  }

  void close_output() override { out_.reset(); }

  // JACK takes the message into its ring buffer and writes it at the next period; there is no
  // completion to wait for beyond that.
  uint32_t begin_send(const uint8_t* msg, size_t len, SendStage& failed_stage) override {
    failed_stage = SendStage::Send;
    if (!out_) return 1;
    try {
      send_error_ = false;
      out_->sendMessage(msg, len);
      return send_error_ ? 1 : 0;
    } catch (const std::exception& e) {
      log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
      return 1;
    }
  }
  bool send_done() override { return true; }
  void end_send() override {}
  void abort_send() override {}

 private:
  template <typename T>
  T* lister(std::unique_ptr<T>& slot, const char* suffix) {
    if (!slot) {
      try {
        slot = std::make_unique<T>(RtMidi::UNIX_JACK, prefix_ + " " + suffix);
        slot->setErrorCallback(&JackBackend::rtmidi_error, this);
      } catch (const std::exception& e) {
        log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
        return nullptr;
      }
    }
    return slot.get();
  }

  static uint32_t refresh(RtMidi* api, std::vector<std::string>& names) {
    names.clear();
    if (api == nullptr) return 0;
    try {
      const unsigned count = api->getPortCount();
      for (unsigned i = 0; i < count; ++i) {
        std::string full = api->getPortName(i);
        if (!full.empty() && !is_own_client(full)) names.push_back(std::move(full));
      }
    } catch (const std::exception&) {
      names.clear();
    }
    return static_cast<uint32_t>(names.size());
  }

  static std::optional<std::string> name_of(const std::vector<std::string>& names, uint32_t id) {
    if (id >= names.size()) return std::nullopt;
    return short_port_name(names[id]);
  }

  // The listing and the opening client may see ports in a different order, so match by name.
  bool open_by_full_name(RtMidi& api, const std::string& full, const char* port_name) {
    const unsigned count = api.getPortCount();
    for (unsigned i = 0; i < count; ++i) {
      if (api.getPortName(i) == full) {
        api.openPort(i, port_name);
        return api.isPortOpen();
      }
    }
    return false;
  }

  static void on_input(double, std::vector<unsigned char>* message, void* self) {
    auto* backend = static_cast<JackBackend*>(self);
    InputSink* sink = backend->sink_;
    if (sink == nullptr || message == nullptr || message->empty()) return;
    if ((*message)[0] == 0xF0 || (*message)[0] < 0x80) {
      sink->on_long_message(message->data(), message->size());
      return;
    }
    uint32_t packed = 0;
    for (size_t i = 0; i < message->size() && i < 3; ++i)
      packed |= uint32_t{(*message)[i]} << (8 * i);
    sink->on_short_message(packed);
  }

  static void rtmidi_error(RtMidiError::Type type, const std::string& text, void* self) {
    auto* backend = static_cast<JackBackend*>(self);
    const bool warning = type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING;
    if (!warning) backend->send_error_ = true;
    backend->log_.log(warning ? LogLevel::Warn : LogLevel::Error, backend->tag_, "RtMidi: %s",
                      text.c_str());
  }

  Logger& log_;
  const char* tag_;
  std::string prefix_;
  std::unique_ptr<RtMidiIn> list_in_;
  std::unique_ptr<RtMidiOut> list_out_;
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
  std::vector<std::string> ins_;
  std::vector<std::string> outs_;
  InputSink* sink_ = nullptr;  // set before the input client starts, cleared after it closed
  bool send_error_ = false;
};

}  // namespace

std::unique_ptr<MidiBackend> make_system_backend(Logger& log, const char* log_tag,
                                                 const char* client_prefix, bool) {
  // Even listing starts JACK client threads that call into this library, RtMidi and libjack for
  // as long as the process lives, so the library must stay mapped from its first use on.
  pin_this_module();
  g_jack_tag = log_tag;
  g_jack_logger.store(&log);
  jack_set_error_function(&jack_error_line);
  jack_set_info_function(&jack_info_line);
  return std::make_unique<JackBackend>(log, log_tag, client_prefix);
}

}  // namespace midi_device
