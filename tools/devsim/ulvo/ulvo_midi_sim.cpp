// The ULVO MIDI simulator: a JACK client with one input and one output port of the same short name
// that speaks ULVO through libsyxpipe's tunnel framing (manufacturer id 00 22 33, LSB-first
// packing), with the simulated device and its fault knobs behind it.
//
//   ulvo_midi_sim --name "ULVO Sim" [--scenario FILE]
//
// Prints "ready" once both ports exist, then runs until standard input closes or SIGTERM/SIGINT;
// when a port cannot be made it ends with status 1 and the reason on standard error instead.
// A payload "PING" is answered "PONG", so a harness can tell when its new connections carry data.
// A scenario key "hold=PATH" is a gate for tests: while the file PATH exists, every answer is held
// back, and the first one held creates PATH.held, so a test knows that a request is waiting.
#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "sysex_codec.hpp"
#include "tools/devsim/ulvo/ulvo_device_model.hpp"
#include "tools/devsim/virtual_port.hpp"

namespace {

using kuvra::Bytes;
using kuvra::devsim::UlvoDeviceModel;

constexpr std::uint8_t kTunnelId[3] = {0x00, 0x22, 0x33};
constexpr auto kOrder = ::protocol::BitOrder::LsbFirst;

std::atomic<bool> g_stop{false};

// JACK writes a client's queued MIDI at the next period into the port's MIDI buffer, and RtMidi
// drops what does not fit. A device that answers in many small pieces (the 1-byte knob) could
// overflow it, so messages go out from a thread of their own, at most half a buffer per period.
// The period and the buffer are the server's own: a fixed guess would either overflow a small
// buffer or hold back answers that fit at once, and make every exchange cost extra periods.
struct Pacing {
  std::chrono::microseconds period{6000};  // when the server cannot be asked: 256 frames at 48 kHz
  std::size_t budget = 384;                // message bytes plus JACK's event header
};

Pacing server_pacing() {
  jack_client_t* client = kuvra::devsim::open_jack_client("ulvo-sim-pacing");
  if (client == nullptr) return {};
  const jack_nframes_t frames = jack_get_buffer_size(client);
  const jack_nframes_t rate = jack_get_sample_rate(client);
  const std::size_t buffer = jack_port_type_get_buffer_size(client, JACK_DEFAULT_MIDI_TYPE);
  jack_client_close(client);
  constexpr std::size_t kBufferHeader = 64;
  if (frames == 0 || rate == 0 || buffer <= 2 * kBufferHeader) return {};
  Pacing pacing;
  pacing.period = std::chrono::microseconds((std::uint64_t{frames} * 1000000 + rate - 1) / rate);
  // Windows are not aligned with JACK periods, so two may fall into one: half a buffer each.
  pacing.budget = buffer / 2 - kBufferHeader;
  return pacing;
}

class PacedSender {
 public:
  PacedSender(RtMidiOut& out, Pacing pacing, std::string hold)
      : out_(out), pacing_(pacing), hold_(std::move(hold)), thread_([this] { run(); }) {}
  ~PacedSender() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void send(std::vector<unsigned char> message) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(message));
    }
    wake_.notify_all();
  }

 private:
  static constexpr std::size_t kEventOverhead = 16;

  void run() {
    auto window = std::chrono::steady_clock::now();
    std::size_t used = 0;
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      auto message = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      wait_while_held();
      const auto now = std::chrono::steady_clock::now();
      if (now - window >= pacing_.period) window = now, used = 0;
      used += message.size() + kEventOverhead;
      if (used > pacing_.budget) {
        std::this_thread::sleep_until(window + pacing_.period);
        window = std::chrono::steady_clock::now();
        used = message.size() + kEventOverhead;
      }
      out_.sendMessage(&message);
      lock.lock();
    }
  }

  // Held on this thread of its own, never on JACK's, so the ports stay served meanwhile.
  void wait_while_held() {
    if (hold_.empty()) return;
    std::error_code ignored;
    while (std::filesystem::exists(hold_, ignored)) {
      if (!std::filesystem::exists(hold_ + ".held", ignored))
        std::ofstream(hold_ + ".held") << "held\n";
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  RtMidiOut& out_;
  Pacing pacing_;
  std::string hold_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<unsigned char>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

struct Simulator {
  std::mutex mutex;
  UlvoDeviceModel model;
  PacedSender* out = nullptr;
  ::protocol::SysexReassembler reassembler{kOrder};

  explicit Simulator(kuvra::devsim::UlvoModelConfig config) : model(std::move(config)) {
    reassembler.set_id(kTunnelId, 3);
    reassembler.set_callback(&Simulator::on_payload, this);
  }

  // One payload from the host: the request bytes of the ULVO frame(s) it carries.
  static void on_payload(const std::uint8_t* data, std::size_t length, void* user) {
    auto* self = static_cast<Simulator*>(user);
    // A liveness probe for test harnesses, outside the device: "PING" is answered "PONG".
    if (std::string_view(reinterpret_cast<const char*>(data), length) == "PING") {
      self->send_payload(Bytes{'P', 'O', 'N', 'G'});
      return;
    }
    for (const Bytes& piece : self->model.receive(data, length)) self->send_payload(piece);
  }

  void send_payload(const Bytes& piece) {
    // A coalesced reply may be longer than one tunnel message carries.
    for (std::size_t at = 0; at < piece.size(); at += ::protocol::kSysexMaxPayload) {
      const std::size_t n = std::min(::protocol::kSysexMaxPayload, piece.size() - at);
      std::uint8_t message[::protocol::kSysexBufferSize];
      const std::size_t size = ::protocol::sysex_encode(kOrder, piece.data() + at, n, kTunnelId, 3,
                                                        message, sizeof message);
      if (size > 0) out->send(std::vector<unsigned char>(message, message + size));
    }
  }

  static void on_message(double, std::vector<unsigned char>* message, void* user) {
    auto* self = static_cast<Simulator*>(user);
    std::lock_guard lock(self->mutex);
    for (unsigned char byte : *message) self->reassembler.feed(byte);
  }
};

void on_error(RtMidiError::Type, const std::string& text, void*) {
  std::fprintf(stderr, "[ulvo-midi-sim] %s\n", text.c_str());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "ULVO Sim";
  std::string scenario;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--name")
      name = argv[i + 1];
    else if (flag == "--scenario")
      scenario = read_file(argv[i + 1]);
  }
  const auto values = kuvra::devsim::parse_key_values(scenario);
  auto config = kuvra::devsim::model_config(values);
  if (!config) {
    std::fprintf(stderr, "[ulvo-midi-sim] %s\n", config.error().c_str());
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });

  try {
    Simulator sim(*config);
    std::string error;
    auto out =
        kuvra::devsim::open_virtual_port<RtMidiOut>("ulvo-sim-out", name, nullptr, on_error, error);
    if (!out) {
      std::fprintf(stderr, "[ulvo-midi-sim] no output port \"%s\": %s\n", name.c_str(),
                   error.c_str());
      return 1;
    }
    const auto hold = values.find("hold");
    PacedSender sender(*out, server_pacing(), hold == values.end() ? "" : hold->second);
    sim.out = &sender;
    auto in = kuvra::devsim::open_virtual_port<RtMidiIn>(
        "ulvo-sim-in", name,
        [&sim](RtMidiIn& in) {
          in.ignoreTypes(false, true, true);  // keep SysEx
          in.setCallback(&Simulator::on_message, &sim);
        },
        on_error, error);
    if (!in) {
      std::fprintf(stderr, "[ulvo-midi-sim] no input port \"%s\": %s\n", name.c_str(),
                   error.c_str());
      return 1;
    }
    std::cout << "ready" << std::endl;

    // Standard input closing (the parent test ended) stops the simulator too.
    std::thread stdin_watch([] {
      char c;
      while (read(STDIN_FILENO, &c, 1) > 0) {
      }
      g_stop = true;
    });
    stdin_watch.detach();
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    in->cancelCallback();
    in->closePort();
  } catch (const RtMidiError& error) {
    std::fprintf(stderr, "[ulvo-midi-sim] %s\n", error.getMessage().c_str());
    return 1;
  }
  return 0;
}
