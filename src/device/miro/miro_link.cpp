/*
 * Finds, probes, opens and drives a MIRO device through the Qs4410 library. miro_enumerate lists
 * the ports and sorts them into strong and weak candidates by name. miro_probe_model opens a port,
 * reads info page 1 and takes the device model from it. miro_connect_first opens the first strong
 * candidate or, failing that, the first weak one whose probe yields a model. Requests go through
 * miro_request: it registers miro_on_frame as the receive callback, sends a built report, then
 * polls the process-wide receive queue the callback fills until a frame of the expected type
 * arrives or the deadline passes. The link's state sits behind library_mutex and port_name_mutex.
 */
#include "device/miro/miro_link.hpp"

#include <fmt/format.h>

#include <deque>

#include "common/log.hpp"
#include "device/miro/miro_text.hpp"

namespace kuvra::device {
namespace {

using std::chrono::milliseconds;

// At most 16 frames wait in the queue; miro_on_frame drops any frame that arrives while 16 are
// queued.
constexpr std::size_t kRxQueueCapacity = 16;
constexpr std::uint32_t kPortListSize = 8192;
constexpr std::uint32_t kReportSize = 64;
// With the waits below, one pass takes up to 300 ms plus four 600 ms requests with three 200 ms
// pauses, or 3300 ms. Two passes and the 300 ms pause between them come to at most 6900 ms of
// clock time per probe.
constexpr int kProbePasses = 2;
constexpr int kProbePageReads = 4;

struct RxQueue {
  std::mutex mutex;
  std::deque<Bytes> frames;
};

// Lives for the whole process, past static destruction, because the driver's callback thread
// may still deliver a frame while the process ends.
RxQueue& rx_queue() {
  static auto* queue = new RxQueue;
  return *queue;
}

// Frames come out oldest first.
std::optional<Bytes> pop_frame() {
  RxQueue& queue = rx_queue();
  std::lock_guard lock(queue.mutex);
  if (queue.frames.empty()) return std::nullopt;
  Bytes frame = std::move(queue.frames.front());
  queue.frames.pop_front();
  return frame;
}

// Called before each request, so a frame left over from an earlier request cannot be taken as this
// one's answer.
void clear_rx_queue() {
  RxQueue& queue = rx_queue();
  std::lock_guard lock(queue.mutex);
  queue.frames.clear();
}

// The single-byte id is passed by pointer with length 1.
std::int32_t set_manufacturer_id(const Qs4410Library& library) {
  const std::uint8_t id = MIRO_MANUFACTURER_ID;
  return library.set_manufacturer_id(&id, 1);
}

// c_str would end the name at an embedded NUL and open a different port.
bool holds_nul(const std::string& name) { return name.find('\0') != std::string::npos; }

// Up to four reads of page 1; the model is the first that decodes to a non-empty text.
std::optional<std::string> read_model(const Qs4410Library& library, MiroClock& clock) {
  // A page shorter than 20 bytes, or one that decodes to empty text, counts as a failed read. The
  // pause comes only between reads, not before the first.
  for (int read = 0; read < kProbePageReads; ++read) {
    if (read > 0) clock.sleep_for(milliseconds(200));
    const auto page = miro_read_info_page(library, 1, clock);
    if (!page || page->size() < 20) continue;
    std::string model = miro_decode_text(*page, 20);
    if (!model.empty()) return model;
  }
  return std::nullopt;
}

// One open-read-close pass of the probe.
ProbeOutcome probe_pass(const Qs4410Library& library, const std::string& port, MiroClock& clock) {
  // Rejected without calling into the library.
  if (holds_nul(port)) return ProbeOutcome::no_response();
  const std::int32_t opened = library.open_device(port.c_str());
  // This call did not open the port, so there is nothing to close; InUse ends the whole probe at
  // once.
  if (opened == QS_ALREADY_OPEN) {
    log_line(fmt::format("[miro] 型号探测({}): 通道已被本程序占用，跳过探测", port));
    return ProbeOutcome::in_use();
  }
  if (opened != 0) {
    log_line(fmt::format(
        "[miro] 型号探测({}): QSOpenDevice 失败，错误码 {}（端口被占用或驱动卡死）", port, opened));
    return ProbeOutcome::port_busy();
  }
  // From here on the port was opened by this pass, so every path closes it before returning.
  if (!miro_register_receive(library)) {
    library.close_device();
    return ProbeOutcome::no_response();
  }
  clock.sleep_for(milliseconds(300));
  const auto model = read_model(library, clock);
  library.close_device();
  if (!model) return ProbeOutcome::no_response();
  log_line(fmt::format("[miro] 型号探测({}): 读到型号 {}", port, *model));
  return ProbeOutcome::with_model(*model);
}

// Only PortBusy gets its own hint; every other kind gets the no-response hint.
std::string_view probe_hint(ProbeOutcome::Kind kind) {
  if (kind == ProbeOutcome::Kind::PortBusy) {
    return "端口被其它程序独占（或驱动未释放），需先关掉占用它的程序，或拔插设备让驱动复位";
  }
  return "设备对 MIRO 协议无响应（可能不是 MIRO 设备），已作为 ULVO MIDI 设备上报";
}

// Shared by open and close, so each session starts and ends with no cached alarms and zeroed
// counters.
void reset_session(MiroLink& link) {
  {
    std::lock_guard lock(link.alarm_cache_mutex);
    link.alarm_cache.clear();
  }
  link.expected_exception_count.store(0, std::memory_order_relaxed);
  link.cycle_count.store(0, std::memory_order_relaxed);
}

}  // namespace

std::string_view ProbeOutcome::variant_name() const {
  switch (kind) {
    case Kind::Model:
      return "Model";
    case Kind::PortBusy:
      return "PortBusy";
    case Kind::NoResponse:
      return "NoResponse";
    case Kind::InUse:
      return "InUse";
  }
  // Reached only for a kind value outside the four enumerators.
  return "NoResponse";
}

std::string ProbeOutcome::debug_text() const {
  // A model of A"B prints as Model("A\"B").
  if (kind != Kind::Model) return std::string(variant_name());
  return fmt::format("Model({})", quoted_text(model));
}

Result<std::vector<MiroCandidate>> miro_enumerate(const MiroOptions& options) {
  auto library = load_qs4410_library(options);
  if (!library) return fail(library.error());
  std::string buffer(kPortListSize, '\0');
  std::int32_t result = 0;
  {
    // The gate covers only the listing; classification and logging run without it.
    auto lease = acquire_qs4410_gate(options.gate_wait);
    if (!lease) return fail(lease.error());
    result = library->enum_devices(buffer.data(), kPortListSize);
  }
  if (result != 0) return fail(fmt::format("QSEnumDevices 失败，错误码 {}", result));

  // Names are deduplicated, so a port listed as both IN and OUT becomes a single candidate.
  const std::vector<std::string> names = miro_port_names(buffer);
  std::vector<MiroCandidate> candidates;
  std::vector<std::string> labels, rest;
  for (const std::string& name : names) {
    const MiroMatch match = classify_miro_port(name);
    if (match == MiroMatch::None) {
      rest.push_back(name);
      continue;
    }
    // Candidates keep the order of the port list.
    candidates.push_back({name, match == MiroMatch::Strong});
    labels.push_back(miro_candidate_label(candidates.back()));
  }
  log_line(
      fmt::format("[miro] QSEnumDevices 枚举到 MIDI 端口: {}；MIRO 候选: {}；留给 ULVO MIDI: {}",
                  quoted_list(names), quoted_list(labels), quoted_list(rest)));
  return candidates;
}

ProbeOutcome miro_probe_model(const std::string& port, MiroClock& clock,
                              const MiroOptions& options) {
  auto library = load_qs4410_library(options);
  if (!library) {
    log_line(fmt::format("[miro] 型号探测({}): {}", port, library.error()));
    return ProbeOutcome::no_response();
  }
  // Held from the first open to the last close, so no other caller slips between the passes.
  auto lease = acquire_qs4410_gate(options.gate_wait);
  if (!lease) {
    log_line(fmt::format("[miro] 型号探测({}): {}", port, lease.error()));
    return ProbeOutcome::no_response();
  }
  // The manufacturer id is set once, before both passes.
  if (const std::int32_t result = set_manufacturer_id(*library); result != 0) {
    log_line(fmt::format("[miro] 型号探测({}): QSSetManufacturerId 失败({})", port, result));
    return ProbeOutcome::no_response();
  }
  ProbeOutcome last = ProbeOutcome::no_response();
  for (int pass = 0; pass < kProbePasses; ++pass) {
    if (pass > 0) clock.sleep_for(milliseconds(300));
    last = probe_pass(*library, port, clock);
    // InUse and Model end the probe. PortBusy and NoResponse are retried once, and after both
    // passes the last outcome is returned.
    if (last.kind == ProbeOutcome::Kind::InUse || last.kind == ProbeOutcome::Kind::Model) {
      return last;
    }
  }
  log_line(fmt::format("[miro] 型号探测({}): {} 轮均未读到型号（{}）；{}", port, kProbePasses,
                       last.variant_name(), probe_hint(last.kind)));
  return last;
}

Result<void> miro_open(MiroLink& link, const std::string& port) {
  {
    std::lock_guard lock(link.library_mutex);
    // Loaded once per link and kept for later opens.
    if (!link.library) {
      auto library = load_qs4410_library(link.options);
      if (!library) return fail(library.error());
      link.library = std::move(*library);
    }
  }
  std::lock_guard lock(link.library_mutex);
  const Qs4410Library& library = *link.library;
  auto lease = acquire_qs4410_gate(link.options.gate_wait);
  if (!lease) return fail(lease.error());
  // The id is set again before every open, under the same gate lease as the open.
  if (const std::int32_t result = set_manufacturer_id(library); result != 0) {
    return fail(fmt::format("QSSetManufacturerId 失败，错误码 {}", result));
  }
  if (holds_nul(port)) return fail("设备名含非法字符");
  if (const std::int32_t result = library.open_device(port.c_str()); result != 0) {
    return fail(fmt::format("QSOpenDevice 失败，错误码 {}（{}）", result, port));
  }
  // Marked open only after QSOpenDevice succeeds; each open starts with a fresh read budget of 6.
  link.port_open.exchange(true);
  {
    std::lock_guard name_lock(link.port_name_mutex);
    link.port_name = port;
  }
  reset_session(link);
  link.read_budget.store(6, std::memory_order_relaxed);
  return {};
}

void miro_close(MiroLink& link) {
  // Checked without the lock; a link that is not open returns without touching the library.
  if (!link.port_open.load()) return;
  std::lock_guard lock(link.library_mutex);
  if (link.library) {
    if (auto lease = acquire_qs4410_gate(link.options.gate_wait)) {
      link.library->close_device();
    } else {
      // The lambda holds a copy of the library, so the library stays loaded until the deferred
      // close runs.
      close_when_gate_frees(DeviceLibrary::Qs4410, lease.error(),
                            [library = *link.library] { library.close_device(); });
    }
  }
  link.port_open.exchange(false);
  // The port is marked closed even when the device close is still waiting for the gate.
  link.device_clock.store(0, std::memory_order_relaxed);
  {
    std::lock_guard name_lock(link.port_name_mutex);
    link.port_name.clear();
  }
  reset_session(link);
  link.read_budget.store(0, std::memory_order_relaxed);
}

Result<std::string> miro_connect_first(MiroLink& link) {
  auto candidates = miro_enumerate(link.options);
  if (!candidates) return fail(candidates.error());
  // The first strong candidate in list order is opened. If that open fails, the whole call fails
  // and no other candidate is tried.
  for (const MiroCandidate& candidate : *candidates) {
    if (!candidate.strong) continue;
    if (auto opened = miro_open(link, candidate.name); !opened) return fail(opened.error());
    return candidate.name;
  }
  // Reached only when there is no strong candidate, so only weak ones are probed here. The first
  // whose probe reads a model is opened.
  for (const MiroCandidate& candidate : *candidates) {
    if (miro_probe_model(candidate.name, *link.clock, link.options).kind !=
        ProbeOutcome::Kind::Model)
      continue;
    if (auto opened = miro_open(link, candidate.name); !opened) return fail(opened.error());
    return candidate.name;
  }
  return fail("未发现 MIRO 设备");
}

bool miro_register_receive(const Qs4410Library& library) {
  const std::int32_t result = library.read_data(&miro_on_frame);
  if (result == 0) return true;
  log_line(fmt::format("[miro] QSReadData 注册接收回调失败，错误码 {}", result));
  return false;
}

void miro_on_frame(const std::uint8_t* data, std::uint32_t length) {
  // Null or empty frames are ignored. Once the queue is full, the new frame is dropped and the
  // queued ones are kept.
  if (data == nullptr || length == 0) return;
  RxQueue& queue = rx_queue();
  std::lock_guard lock(queue.mutex);
  if (queue.frames.size() < kRxQueueCapacity) queue.frames.emplace_back(data, data + length);
}

std::size_t miro_rx_queue_length() {
  RxQueue& queue = rx_queue();
  std::lock_guard lock(queue.mutex);
  return queue.frames.size();
}

std::optional<Bytes> miro_request(const Qs4410Library& library, std::uint8_t command,
                                  std::span<const std::uint8_t> payload, std::uint8_t expected_type,
                                  std::uint16_t timeout_ms, MiroClock& clock) {
  // The callback is registered again for every request.
  if (!miro_register_receive(library)) return std::nullopt;
  clear_rx_queue();
  std::uint8_t report[kReportSize] = {};
  const std::uint32_t length = library.build_report(
      command, payload.data(), static_cast<std::uint32_t>(payload.size()), report, kReportSize);
  std::string failure;
  // A length of 0 means the build failed; a length over 64 would exceed the report buffer.
  if (length == 0 || length > kReportSize) {
    failure = "QSBuildReport 失败（命令包组装异常）";
  } else if (const std::int32_t sent = library.write_data(report, length, 1000); sent != 0) {
    failure = fmt::format("QSWriteData 失败，错误码 {}", sent);
  }
  if (!failure.empty()) {
    log_line(fmt::format("[miro] 请求命令 0x{:02X} 失败: {}", command, failure));
    return std::nullopt;
  }
  // The deadline counts from after the send, on the link's clock.
  const auto deadline = clock.now() + milliseconds(timeout_ms);
  for (;;) {
    // A queued frame is tried before the deadline check, so frames already waiting are still
    // drained after the deadline. A frame that fails to parse, has no body or has another type is
    // discarded, and the next one is taken without a pause.
    if (auto frame = pop_frame()) {
      std::uint8_t type = 0;
      std::uint16_t header_word = 0;
      const std::uint8_t* body = nullptr;
      std::uint32_t body_length = 0;
      const auto size = static_cast<std::uint32_t>(frame->size());
      if (library.parse_frame(frame->data(), size, &type, &header_word, &body, &body_length) != 0 ||
          body == nullptr || body_length == 0 || type != expected_type) {
        continue;
      }
      return Bytes(body, body + body_length);
    }
    // With a timeout of 0 the queue is checked once before giving up.
    if (clock.now() >= deadline) return std::nullopt;
    clock.sleep_for(milliseconds(10));
  }
}

std::optional<Bytes> miro_read_info_page(const Qs4410Library& library, std::uint8_t page,
                                         MiroClock& clock) {
  const std::uint8_t argument[1] = {page};
  auto answer = miro_request(library, 0x02, argument, 3, 600, clock);
  // The answer must echo the page number first, and that byte is stripped: an answer of {1, 0x41,
  // 0x42} for page 1 yields {0x41, 0x42}.
  if (!answer || answer->empty() || answer->front() != page) return std::nullopt;
  return Bytes(answer->begin() + 1, answer->end());
}

}  // namespace kuvra::device
