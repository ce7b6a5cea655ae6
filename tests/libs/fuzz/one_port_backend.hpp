// The MIDI system of the port-layer fuzz targets: one input and one output port of one name that
// open at once, sends that finish at once, and a log that formats every line into a buffer so the
// format strings still run.
#pragma once

#include <cstdio>
#include <string>

#include "midi_backend.hpp"

namespace fuzz {

class BufferLog : public midi_device::Logger {
 public:
  void vlog(midi_device::LogLevel, const char*, const char* fmt, va_list args) override {
    char line[2048];
    std::vsnprintf(line, sizeof line, fmt, args);
  }
};

class OnePortBackend : public midi_device::MidiBackend {
 public:
  // The input side as the port layer opened it; it stays set after a close, as a driver may still
  // deliver while the port closes.
  midi_device::InputSink* sink = nullptr;

  uint32_t input_count() override { return 1; }
  uint32_t output_count() override { return 1; }
  std::optional<std::string> input_name(uint32_t) override { return "Tamiro Port"; }
  std::optional<std::string> output_name(uint32_t) override { return "Tamiro Port"; }
  uint32_t open_input(uint32_t, midi_device::InputSink& input) override {
    sink = &input;
    return 0;
  }
  uint32_t start_input() override { return 0; }
  void close_input(bool) override {}
  uint32_t open_output(uint32_t) override { return 0; }
  void close_output() override {}
  uint32_t begin_send(const uint8_t*, size_t, midi_device::SendStage&) override {
    on_send();
    return 0;
  }
  bool send_done() override { return true; }
  void end_send() override {}
  void abort_send() override {}

 protected:
  // Runs on the sending thread while the message is being sent.
  virtual void on_send() {}
};

}  // namespace fuzz
