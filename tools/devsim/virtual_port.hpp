#pragma once
// A simulator's virtual MIDI port on the JACK server: each RtMidi object is a JACK client of its
// own, and on a busy machine a client open can fail for a moment while the server runs. RtMidi
// then reports the failure and goes on without a port, so a simulator that trusted it would say
// "ready" with one direction missing, and a host would open the other direction alone and wait
// for answers that never come. A failed open is tried again briefly on a fresh client, as the
// device libraries' port listing is; one that lasts is the caller's to report.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace kuvra::devsim {

inline constexpr int kJackOpenTries = 4;
inline constexpr std::chrono::milliseconds kJackOpenFirstPause{100};

// Calls `open` until it succeeds, at most kJackOpenTries times with growing pauses between.
template <typename Open>
auto retry_jack_open(Open&& open) -> decltype(open()) {
  auto pause = kJackOpenFirstPause;
  for (int attempt = 1;; ++attempt) {
    if (auto opened = open(); opened || attempt == kJackOpenTries) return opened;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// A client named `client` with a virtual port `port`, or null with `error` set. `prepare` runs on
// each fresh client before its port opens (callbacks, filters); `on_error` is the client's error
// callback once the port exists.
template <typename Api>
std::unique_ptr<Api> open_virtual_port(const std::string& client, const std::string& port,
                                       const std::function<void(Api&)>& prepare,
                                       RtMidiErrorCallback on_error, std::string& error) {
  // RtMidi reports every failure of the open through the error callback, a client it could not
  // open and a port it could not register alike: no report means the port exists.
  const auto note = [](RtMidiError::Type, const std::string& text, void* seen) {
    *static_cast<std::string*>(seen) = text;
  };
  return retry_jack_open([&]() -> std::unique_ptr<Api> {
    error.clear();
    auto api = std::make_unique<Api>(RtMidi::UNIX_JACK, client);
    api->setErrorCallback(note, &error);
    if (prepare) prepare(*api);
    api->openVirtualPort(port);
    if (!error.empty()) return nullptr;
    api->setErrorCallback(on_error, nullptr);
    return api;
  });
}

// Opens a plain JACK client (no port) with the same brief retries.
inline jack_client_t* open_jack_client(const char* name) {
  return retry_jack_open([name] {
    jack_status_t status{};
    return jack_client_open(name, JackNoStartServer, &status);
  });
}

}  // namespace kuvra::devsim
