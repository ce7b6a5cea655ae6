// MIDI ports on Linux: RtMidi over a JACK server. Each RtMidi object is a JACK client of its own,
// so a device's two directions appear under different client names; ports are therefore listed
// by their short name (after the first ':'), which both directions share.
//
// Only an open pair keeps clients: a listing asks the server through a client of its own that is
// never activated and is closed before the listing returns. So every listing sees the server as
// it is now (one that restarted, or none), and a process that ends leaves no client behind that
// the server would have to wait for.
//
// libjack frees every client of the process at the first client open after its server went away,
// whichever library or thread opens it; a handle kept from before must then never be used again,
// not even to close it. A watch client, opened with the pair, learns of the server's end, and the
// pair's RtMidi objects are then dropped instead of closed.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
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

  // An input receives from the ports that send, an output sends to the ports that receive.
  uint32_t input_count() override { return list_ports(JackPortIsOutput, ins_); }
  uint32_t output_count() override { return list_ports(JackPortIsInput, outs_); }
  std::optional<std::string> input_name(uint32_t id) override { return name_of(ins_, id); }
  std::optional<std::string> output_name(uint32_t id) override { return name_of(outs_, id); }

  uint32_t open_input(uint32_t id, InputSink& sink) override {
    if (id >= ins_.size() || !watch_server()) return 1;
    try {
      auto in = std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, prefix_ + " in");
      in->setErrorCallback(&JackBackend::rtmidi_error, this);
      // Ready to deliver before the connection exists, so no early message waits in a queue.
      sink_ = &sink;
      in->setCallback(&JackBackend::on_input, this);
      in->ignoreTypes(false, true, true);
      if (open_by_full_name(*in, ins_[id], "in")) {
        in_ = std::move(in);
        return 0;
      }
    } catch (const std::exception& e) {
      log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
    }
    end_watch_if_unused();
    return 1;
  }

  uint32_t start_input() override { return in_ ? 0 : 1; }

  void close_input(bool) override {
    // Closing the JACK client waits for its process thread, so no callback runs afterwards; a
    // client whose server went away runs no callback either.
    close_side(in_);
    sink_ = nullptr;
    end_watch_if_unused();
  }

  uint32_t open_output(uint32_t id) override {
    if (id >= outs_.size() || !watch_server()) return 1;
    try {
      auto out = std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, prefix_ + " out");
      out->setErrorCallback(&JackBackend::rtmidi_error, this);
      if (open_by_full_name(*out, outs_[id], "out")) {
        out_ = std::move(out);
        return 0;
      }
    } catch (const std::exception& e) {
      log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
    }
    end_watch_if_unused();
    return 1;
  }

  void close_output() override {
    close_side(out_);
    end_watch_if_unused();
  }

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
  // A client for one question to the server, never activated: the server never waits for it.
  class ShortClient {
   public:
    ShortClient(const std::string& name, Logger& log, const char* tag) {
      jack_status_t status{};
      client_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
      if (client_ == nullptr) {
        log.log(LogLevel::Warn, tag, "JACK server not reachable (status 0x%x)",
                static_cast<unsigned>(status));
      }
    }
    ~ShortClient() {
      if (client_ != nullptr) jack_client_close(client_);
    }
    ShortClient(const ShortClient&) = delete;
    ShortClient& operator=(const ShortClient&) = delete;
    jack_client_t* get() const { return client_; }

   private:
    jack_client_t* client_ = nullptr;
  };

  uint32_t list_ports(unsigned long flags, std::vector<std::string>& names) {
    names.clear();
    ShortClient client(prefix_ + " list", log_, tag_);
    if (client.get() == nullptr) return 0;
    if (const char** ports = jack_get_ports(client.get(), nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
      for (const char** port = ports; *port != nullptr; ++port) {
        std::string full = *port;
        if (!full.empty() && !is_own_client(full)) names.push_back(std::move(full));
      }
      jack_free(ports);
    }
    return static_cast<uint32_t>(names.size());
  }

  // Opens the watch client with the first side of a pair. RtMidi reports a server it cannot reach
  // on standard error from inside its constructor, before an error callback can be set; asking
  // first keeps that report in the library's log.
  bool watch_server() {
    if (watch_ != nullptr) return !server_gone_.load();
    jack_status_t status{};
    watch_ = jack_client_open((prefix_ + " watch").c_str(), JackNoStartServer, &status);
    if (watch_ == nullptr) {
      log_.log(LogLevel::Warn, tag_, "JACK server not reachable (status 0x%x)",
               static_cast<unsigned>(status));
      return false;
    }
    server_gone_.store(false);
    jack_on_shutdown(
        watch_, [](void* gone) { static_cast<std::atomic<bool>*>(gone)->store(true); },
        &server_gone_);
    return true;
  }

  void end_watch_if_unused() {
    if (in_ || out_ || watch_ == nullptr) return;
    if (!server_gone_.load()) jack_client_close(watch_);
    watch_ = nullptr;
  }

  template <typename T>
  void close_side(std::unique_ptr<T>& side) {
    if (!side) return;
    if (!server_gone_.load()) {
      side.reset();
      return;
    }
    log_.log(LogLevel::Warn, tag_, "JACK server went away: the port's client is dropped");
    // Kept reachable, never destroyed: its destructor would use the freed JACK client.
    static auto* dropped = new std::vector<RtMidi*>();
    dropped->push_back(side.release());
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
        if (!api.isPortOpen()) return false;
        wait_for_new_graph();
        return true;
      }
    }
    return false;
  }

  // The server answers a connect before its cycles use the graph that holds it: a message sent
  // within the cycle then running goes to a port nobody reads and is lost. The graph changes at a
  // cycle's start, so once two cycles have started the connection carries what is sent. A server
  // whose cycles stand still ends the wait after some 2 s; the first message may then be lost.
  void wait_for_new_graph() {
    const jack_nframes_t start = jack_last_frame_time(watch_);
    const jack_nframes_t period = jack_get_buffer_size(watch_);
    for (int tries = 0; tries < 2000 && !server_gone_.load(); ++tries) {
      if (jack_nframes_t(jack_last_frame_time(watch_) - start) >= 2 * period) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<RtMidiOut> out_;
  jack_client_t* watch_ = nullptr;  // open while a side of the pair is
  std::atomic<bool> server_gone_{false};
  std::vector<std::string> ins_;
  std::vector<std::string> outs_;
  InputSink* sink_ = nullptr;  // set before the input client starts, cleared after it closed
  bool send_error_ = false;
};

}  // namespace

std::unique_ptr<MidiBackend> make_system_backend(Logger& log, const char* log_tag,
                                                 const char* client_prefix, bool) {
  // libjack keeps the two functions below for as long as the process lives, and the driver
  // threads of an open pair call into this library, so it must stay mapped from its first use on.
  pin_this_module();
  g_jack_tag = log_tag;
  g_jack_logger.store(&log);
  jack_set_error_function(&jack_error_line);
  jack_set_info_function(&jack_info_line);
  return std::make_unique<JackBackend>(log, log_tag, client_prefix);
}

}  // namespace midi_device
