// MIDI ports on Windows through winmm: four input buffers stay queued at the driver and are
// handed back after each long message; one output header carries each sent message.
#include <windows.h>
// mmsystem.h needs the types of windows.h.
#include <mmsystem.h>

#include <atomic>
#include <cstring>

#include "midi_backend.hpp"

namespace midi_device {
namespace {

// Four buffers stay queued at the driver, so input keeps flowing while one filled buffer is handed
// to the sink and queued again.
constexpr int kInputBuffers = 4;
// A sink gets at most this many bytes per on_long_message call.
constexpr DWORD kInputBufferSize = 1024;
// Same size as kSysexBufferSize; begin_send refuses anything longer with MMSYSERR_INVALPARAM.
constexpr size_t kSendBufferSize = 594;

class WinmmBackend : public MidiBackend {
 public:
  WinmmBackend(Logger& log, const char* tag, bool log_close_failures)
      : log_(log), tag_(tag), log_close_failures_(log_close_failures) {}

  uint32_t input_count() override { return midiInGetNumDevs(); }
  uint32_t output_count() override { return midiOutGetNumDevs(); }

  std::optional<std::string> input_name(uint32_t id) override {
    MIDIINCAPSA caps{};
    if (midiInGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
  }

  std::optional<std::string> output_name(uint32_t id) override {
    MIDIOUTCAPSA caps{};
    if (midiOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    return std::string(caps.szPname, strnlen(caps.szPname, sizeof caps.szPname));
  }

  // The sink is stored and closing_ is cleared before midiInOpen, because the driver may call
  // in_proc on its own thread as soon as the device is open. Data arrives only after start_input.
  // The results of preparing and queuing each buffer are not checked. On failure in_ is set back
  // to null, so the other calls see a closed port, and the winmm error is returned.
  uint32_t open_input(uint32_t id, InputSink& sink) override {
    sink_.store(&sink);
    closing_.store(false);
    MMRESULT r = midiInOpen(&in_, id, reinterpret_cast<DWORD_PTR>(&WinmmBackend::in_proc),
                            reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    if (r != MMSYSERR_NOERROR) {
      in_ = nullptr;
      return r;
    }
    for (int i = 0; i < kInputBuffers; ++i) {
      std::memset(&headers_[i], 0, sizeof headers_[i]);
      headers_[i].lpData = buffers_[i];
      headers_[i].dwBufferLength = kInputBufferSize;
      midiInPrepareHeader(in_, &headers_[i], sizeof headers_[i]);
      midiInAddBuffer(in_, &headers_[i], sizeof headers_[i]);
    }
    return MMSYSERR_NOERROR;
  }

  uint32_t start_input() override { return in_ ? midiInStart(in_) : MMSYSERR_INVALHANDLE; }

  void close_input(bool stop) override {
    if (!in_) return;
    // Buffers handed back by the reset must not be queued again.
    closing_.store(true);
    // The reset hands every queued buffer back as MIM_LONGDATA; with closing_ set, in_proc ignores
    // them, so no data reaches the sink.
    midiInReset(in_);
    if (stop) midiInStop(in_);
    // Only headers still prepared are released. A failure is logged only when the backend was made
    // with log_close_failures.
    for (int i = 0; i < kInputBuffers; ++i) {
      if (headers_[i].dwFlags & MHDR_PREPARED) {
        MMRESULT r = midiInUnprepareHeader(in_, &headers_[i], sizeof headers_[i]);
        if (r != MMSYSERR_NOERROR && log_close_failures_) {
          log_.log(LogLevel::Warn, tag_, "UnprepareHeader failed on close: %lu",
                   static_cast<unsigned long>(r));
        }
      }
    }
    midiInClose(in_);
    in_ = nullptr;
    for (auto& header : headers_) header.dwFlags = 0;
    // The sink is dropped before closing_ is lowered, so a late callback finds no sink.
    sink_.store(nullptr);
    closing_.store(false);
  }

  uint32_t open_output(uint32_t id) override {
    // With CALLBACK_NULL the driver reports nothing, so the end of a send is found by polling
    // send_done.
    MMRESULT r = midiOutOpen(&out_, id, 0, 0, CALLBACK_NULL);
    if (r != MMSYSERR_NOERROR) out_ = nullptr;
    return r;
  }

  void close_output() override {
    if (!out_) return;
    midiOutReset(out_);
    midiOutClose(out_);
    out_ = nullptr;
  }

  // Only one message is in flight at a time, since tx_hdr_ and tx_buf_ are single. The copy in
  // tx_buf_ stays valid until the driver is done with it. failed_stage tells Prepare (size or
  // prepare failure) apart from Send. A failed send unprepares the header here, so no end_send is
  // needed after a failure.
  uint32_t begin_send(const uint8_t* msg, size_t len, SendStage& failed_stage) override {
    if (len > kSendBufferSize) {
      failed_stage = SendStage::Prepare;
      return MMSYSERR_INVALPARAM;
    }
    std::memcpy(tx_buf_, msg, len);
    std::memset(&tx_hdr_, 0, sizeof tx_hdr_);
    tx_hdr_.lpData = reinterpret_cast<LPSTR>(tx_buf_);
    tx_hdr_.dwBufferLength = static_cast<DWORD>(len);
    MMRESULT r = midiOutPrepareHeader(out_, &tx_hdr_, sizeof tx_hdr_);
    if (r != MMSYSERR_NOERROR) {
      failed_stage = SendStage::Prepare;
      return r;
    }
    r = midiOutLongMsg(out_, &tx_hdr_, sizeof tx_hdr_);
    if (r != MMSYSERR_NOERROR) {
      midiOutUnprepareHeader(out_, &tx_hdr_, sizeof tx_hdr_);
      failed_stage = SendStage::Send;
      return r;
    }
    return MMSYSERR_NOERROR;
  }

  bool send_done() override {
    // The driver sets MHDR_DONE from its own thread; the volatile read makes each poll load the
    // flag again.
    return (reinterpret_cast<volatile DWORD&>(tx_hdr_.dwFlags) & MHDR_DONE) != 0;
  }
  void end_send() override { midiOutUnprepareHeader(out_, &tx_hdr_, sizeof tx_hdr_); }
  // The reset hands the pending message back so the header can be released.
  void abort_send() override { midiOutReset(out_); }

 private:
  // Runs on a driver thread. MIM_DATA carries a short message packed in param1. MIM_LONGDATA
  // carries one of the queued headers: it goes to the sink when it holds bytes, then is queued
  // again while the port is open and the header is still prepared. Every other message is dropped.
  static void CALLBACK in_proc(HMIDIIN, UINT msg, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<WinmmBackend*>(instance);
    if (self->closing_.load()) return;
    InputSink* sink = self->sink_.load();
    if (msg == MIM_DATA) {
      if (sink) sink->on_short_message(static_cast<uint32_t>(param1));
      return;
    }
    if (msg != MIM_LONGDATA) return;
    auto* header = reinterpret_cast<MIDIHDR*>(param1);
    if (header == nullptr) return;
    if (header->lpData && header->dwBytesRecorded && sink) {
      sink->on_long_message(reinterpret_cast<const uint8_t*>(header->lpData),
                            header->dwBytesRecorded);
    }
    if (self->in_ && (header->dwFlags & MHDR_PREPARED)) {
      if (midiInAddBuffer(self->in_, header, sizeof *header) != MMSYSERR_NOERROR) {
        self->log_.log(LogLevel::Warn, self->tag_, "Failed to recycle MIDI input buffer");
      }
    }
  }

  Logger& log_;
  const char* tag_;
  bool log_close_failures_;
  HMIDIIN in_ = nullptr;
  HMIDIOUT out_ = nullptr;
  MIDIHDR headers_[kInputBuffers] = {};
  char buffers_[kInputBuffers][kInputBufferSize] = {};
  MIDIHDR tx_hdr_ = {};
  uint8_t tx_buf_[kSendBufferSize] = {};
  std::atomic<InputSink*> sink_{nullptr};
  std::atomic<bool> closing_{false};
};

}  // namespace

std::unique_ptr<MidiBackend> make_system_backend(Logger& log, const char* log_tag, const char*,
                                                 bool log_close_failures) {
  return std::make_unique<WinmmBackend>(log, log_tag, log_close_failures);
}

// Pins the module so it stays loaded until the process ends, which keeps in_proc in memory for
// late driver calls. The exchange lets only the first call do this, and the result of
// GetModuleHandleExW is not checked.
void pin_this_module() {
  static std::atomic<bool> pinned{false};
  if (pinned.exchange(true)) return;
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pin_this_module), &module);
}

}  // namespace midi_device
