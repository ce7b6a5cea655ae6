// MIDI ports on Linux: RtMidi over a JACK server. Each RtMidi object is a JACK client of its own,
// so a device's two directions appear under different client names; ports are therefore listed
// by their short name (after the first ':'), which both directions share.
//
// One control client per library, never activated, lists the ports and learns of the server's
// end. It is opened at the first listing and kept until the server goes away or the process ends,
// so a listing asks nothing of the server that a busy machine can make fail; an open pair adds its
// two RtMidi clients.
//
// What this relies on in libjack:
// - jack.h (jack_on_shutdown): after the server shut a client down, the application finishes the
//   clean-up itself by calling jack_client_close from a thread other than the callback's. A close
//   that the server's end overtakes is therefore sound, as long as the client was not freed.
// - libjack (1.9.21, not in its documentation) frees every client of the process at the first
//   client open after its server went away, whichever library or thread opens it; a handle kept
//   from before must then never be used again, not even to close it. So every client open of
//   either library, and every use of a handle, runs under one lock of the process (process_lock
//   below), and a handle is used only after seeing under that lock that the control client is
//   still there: then no open has freed it since, and none can until the lock is let go.
// - The shutdown callback can come after such an open, or never when libjack cancels the thread
//   that would run it. jack/thread.h (jack_set_thread_creator): the threads libjack needs for a
//   client are started by the function set there. While this library opens its control client,
//   and only then, that function gives the client's threads a value of ours whose destructor marks
//   the library's clients as gone: libjack ends those threads (joined or cancelled, either runs
//   the destructor) before it frees the client, at the server's end and when an open elsewhere
//   frees it. The setting is process-wide, so it is made and undone under the process lock: the
//   two libraries never see each other's.
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/thread.h>
#include <pthread.h>
#include <rtmidi/RtMidi.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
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

// The lock of the process around libjack's client opens and the uses of a handle. Each library
// carries its own copy of this code and exports nothing but its C interface, so the two meet on
// the kernel's: an exclusive flock on this process's own /proc/self/stat through a descriptor of
// each library's own (flock excludes between open file descriptions, also within one process, and
// no other process has that file). The mutex keeps the library's own threads apart, as the
// descriptor does not. Never held while a retry pauses.
class ProcessLock {
 public:
  void lock() {
    mutex_.lock();
    while (fd_ >= 0 && flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  void unlock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  int fd_ = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
};

ProcessLock& process_lock() {
  static auto* lock = new ProcessLock();  // never destroyed: a close at exit may still take it
  return *lock;
}

// What this library knows of one control client's server. Never freed: libjack may run the
// shutdown callback, and end the client's threads, after the library has let go of the client.
struct ServerWatch {
  std::atomic<bool> gone{false};
  int threads = 0;  // started for the client by the creator below; read after the open returns
};

ServerWatch* new_watch() {
  static auto* kept = new std::vector<ServerWatch*>();
  kept->push_back(new ServerWatch());
  return kept->back();
}

pthread_key_t watch_key() {
  static const pthread_key_t key = [] {
    pthread_key_t created{};
    pthread_key_create(&created,
                       [](void* watch) { static_cast<ServerWatch*>(watch)->gone.store(true); });
    return created;
  }();
  return key;
}

// Holds, on the thread that opens a control client and for as long as the open runs, the watch of
// that client. A key rather than a thread_local: the library may be unloaded before its first use,
// and a thread_local of an unloaded library leaves the leak checker of the address sanitizer a
// dangling block of thread storage.
pthread_key_t opening_key() {
  static const pthread_key_t key = [] {
    pthread_key_t created{};
    pthread_key_create(&created, nullptr);
    return created;
  }();
  return key;
}

struct WatchedStart {
  void* (*routine)(void*);
  void* arg;
  ServerWatch* watch;
};

// libjack ends these threads with pthread_exit, past this frame: it keeps no local in memory (an
// address sanitizer would leave such a local's guard zones poisoned on the thread's stack).
void* watched_thread(void* raw) {
  auto* start = static_cast<WatchedStart*>(raw);
  void* (*routine)(void*) = start->routine;
  void* arg = start->arg;
  pthread_setspecific(watch_key(), start->watch);
  delete start;
  return routine(arg);
}

// libjack starts a client's threads inside its open, on the opening thread; only the control
// client's open has an opening watch. Installed for that open alone, under the process lock.
int watching_creator(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                     void* arg) {
  auto* watch = static_cast<ServerWatch*>(pthread_getspecific(opening_key()));
  if (watch == nullptr) return pthread_create(thread, attr, routine, arg);
  auto* start = new WatchedStart{routine, arg, watch};
  const int result = pthread_create(thread, attr, &watched_thread, start);
  if (result == 0) {
    ++watch->threads;
  } else {
    delete start;
  }
  return result;
}

// A failed open while the server runs (a busy machine) is brief; one that lasts means no server.
constexpr int kOpenTries = 4;
constexpr std::chrono::milliseconds kFirstRetryPause{100};

enum class Attempt { Done, Retry, Failed };

// Runs `attempt` under the process lock until it is done or has failed for good, pausing between
// tries with the lock let go.
template <typename F>
Attempt retried(F attempt) {
  auto pause = kFirstRetryPause;
  for (int tries = 1;; ++tries) {
    Attempt result = Attempt::Failed;
    {
      const std::lock_guard lock(process_lock());
      result = attempt();
    }
    if (result != Attempt::Retry || tries == kOpenTries) return result;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

class JackBackend : public MidiBackend {
 public:
  JackBackend(Logger& log, const char* tag, const char* prefix)
      : log_(log), tag_(tag), prefix_(prefix) {}

  ~JackBackend() override { release_system(); }

  bool list_ports() override {
    ins_.clear();
    outs_.clear();
    jack_status_t status{};
    const Attempt listed = retried([&] {
      if (!control_client(status)) return Attempt::Retry;
      // An input receives from the ports that send, an output sends to the ports that receive.
      ins_ = ports_of(JackPortIsOutput);
      outs_ = ports_of(JackPortIsInput);
      return Attempt::Done;
    });
    if (listed == Attempt::Done) return true;
    log_.log(LogLevel::Warn, tag_, "JACK server not reachable (status 0x%x)",
             static_cast<unsigned>(status));
    return false;
  }

  uint32_t input_count() override { return static_cast<uint32_t>(ins_.size()); }
  uint32_t output_count() override { return static_cast<uint32_t>(outs_.size()); }
  std::optional<std::string> input_name(uint32_t id) override { return name_of(ins_, id); }
  std::optional<std::string> output_name(uint32_t id) override { return name_of(outs_, id); }

  uint32_t open_input(uint32_t id, InputSink& sink) override {
    if (id >= ins_.size()) return 1;
    const Attempt opened = retried([&] {
      return open_side<RtMidiIn>(in_, ins_[id], "in", [&](RtMidiIn& in) {
        // Ready to deliver before the connection exists, so no early message waits in a queue.
        sink_ = &sink;
        in.setCallback(&JackBackend::on_input, this);
        in.ignoreTypes(false, true, true);
      });
    });
    return opened == Attempt::Done ? 0 : 1;
  }

  uint32_t start_input() override { return in_ ? 0 : 1; }

  void close_input(bool) override {
    // Closing the JACK client waits for its process thread, so no callback runs afterwards; a
    // client whose server went away runs no callback either.
    close_side(in_);
    sink_ = nullptr;
  }

  uint32_t open_output(uint32_t id) override {
    if (id >= outs_.size()) return 1;
    const Attempt opened =
        retried([&] { return open_side<RtMidiOut>(out_, outs_[id], "out", [](RtMidiOut&) {}); });
    return opened == Attempt::Done ? 0 : 1;
  }

  void close_output() override { close_side(out_); }

  // JACK takes the message into its ring buffer and writes it at the next period; there is no
  // completion to wait for beyond that. A server known to be gone reads nothing of it, so the
  // send fails at once rather than leave the caller to wait for an answer that cannot come.
  uint32_t begin_send(const uint8_t* msg, size_t len, SendStage& failed_stage) override {
    failed_stage = SendStage::Send;
    if (!out_ || !server_there()) return 1;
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

  void release_system() override {
    close_input(true);
    close_output();
    const std::lock_guard lock(process_lock());
    if (server_there()) jack_client_close(control_);
    control_ = nullptr;
  }

 private:
  bool server_there() const { return control_ != nullptr && !watch_->gone.load(); }

  // The control client, opened afresh when there is none or its server went away; under the
  // process lock. RtMidi reports a server it cannot reach on standard error from inside its
  // constructor, before an error callback can be set; asking through this client first keeps
  // that report in the library's log.
  bool control_client(jack_status_t& status) {
    if (server_there()) return true;
    if (control_ != nullptr) {
      // The next open frees the old server's clients: the pair's, if one is open, go with it.
      drop_side(in_);
      drop_side(out_);
      control_ = nullptr;
    }
    return open_control(status);
  }

  bool open_control(jack_status_t& status) {
    // A watch that a thread may still write is never reused; one no thread has seen is.
    if (spare_ == nullptr || spare_->threads != 0) spare_ = new_watch();
    ServerWatch* watch = spare_;
    jack_set_thread_creator(&watching_creator);
    pthread_setspecific(opening_key(), watch);
    jack_client_t* client =
        jack_client_open((prefix_ + " control").c_str(), JackNoStartServer, &status);
    pthread_setspecific(opening_key(), nullptr);
    jack_set_thread_creator(nullptr);
    if (client == nullptr) return false;
    if (watch->threads == 0) {
      // Started otherwise than through the creator, its threads would end unseen.
      jack_client_close(client);
      return false;
    }
    jack_on_shutdown(
        client, [](void* w) { static_cast<ServerWatch*>(w)->gone.store(true); }, watch);
    control_ = client;
    watch_ = watch;
    spare_ = nullptr;
    return true;
  }

  std::vector<std::string> ports_of(unsigned long flags) {
    std::vector<std::string> names;
    if (const char** ports = jack_get_ports(control_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
      for (const char** port = ports; *port != nullptr; ++port) {
        std::string full = *port;
        if (!full.empty() && !is_own_client(full)) names.push_back(std::move(full));
      }
      jack_free(ports);
    }
    return names;
  }

  // One try at opening a side on the port `full`, under the process lock. The RtMidi object's
  // client open can fail for a moment on a busy machine, like the control client's, and so can the
  // port's registration or connection: tried again while the server and the port are there.
  template <typename T, typename Prepare>
  Attempt open_side(std::unique_ptr<T>& side, const std::string& full, const char* port_name,
                    Prepare prepare) {
    if (!server_there()) return Attempt::Failed;
    try {
      auto api = std::make_unique<T>(RtMidi::UNIX_JACK, prefix_ + " " + port_name);
      api->setErrorCallback(&JackBackend::rtmidi_error, this);
      prepare(*api);
      if (open_by_full_name(*api, full, port_name)) {
        side = std::move(api);
        return Attempt::Done;
      }
    } catch (const std::exception& e) {
      log_.log(LogLevel::Error, tag_, "RtMidi: %s", e.what());
    }
    const bool port_there = server_there() && jack_port_by_name(control_, full.c_str()) != nullptr;
    return port_there ? Attempt::Retry : Attempt::Failed;
  }

  template <typename T>
  void close_side(std::unique_ptr<T>& side) {
    if (!side) return;
    const std::lock_guard lock(process_lock());
    if (server_there()) {
      side.reset();
      return;
    }
    drop_side(side);
  }

  template <typename T>
  void drop_side(std::unique_ptr<T>& side) {
    if (!side) return;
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
    if (!server_there()) return;
    const jack_nframes_t start = jack_last_frame_time(control_);
    const jack_nframes_t period = jack_get_buffer_size(control_);
    for (int tries = 0; tries < 2000 && server_there(); ++tries) {
      if (jack_nframes_t(jack_last_frame_time(control_) - start) >= 2 * period) return;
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
  jack_client_t* control_ = nullptr;
  ServerWatch* watch_ = nullptr;  // of control_
  ServerWatch* spare_ = nullptr;  // for the next open of a control client
  std::vector<std::string> ins_;
  std::vector<std::string> outs_;
  InputSink* sink_ = nullptr;  // set before the input client starts, cleared after it closed
  bool send_error_ = false;
};

}  // namespace

std::unique_ptr<MidiBackend> make_system_backend(Logger& log, const char* log_tag,
                                                 const char* client_prefix, bool) {
  // libjack keeps the two functions below for as long as the process lives, the driver threads of
  // an open pair call into this library and the control client's threads start and end in it, so
  // it must stay mapped from its first use on.
  pin_this_module();
  g_jack_tag = log_tag;
  g_jack_logger.store(&log);
  jack_set_error_function(&jack_error_line);
  jack_set_info_function(&jack_info_line);
  return std::make_unique<JackBackend>(log, log_tag, client_prefix);
}

}  // namespace midi_device
