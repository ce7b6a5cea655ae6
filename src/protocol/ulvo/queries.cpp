/*
 * Runs the ULVO request exchanges over a Transport. Each public query sends one request through
 * send_request, reads the acknowledge with read_acknowledge, and then hands data frames from
 * read_stream to a decoder for that query: add_realtime, a DeviceInfoReader or alarm_from. Each
 * Exchange constant holds the acknowledge timeout, the two error formats and the pass limit for
 * one query. query_connection does not use read_stream: it runs its own deadline loops on an
 * injected clock, first waiting for the connection-status frame and then reading
 * device-information frames until the model text is complete.
 */
#include "protocol/ulvo/queries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "protocol/device_info.hpp"
#include "protocol/frame.hpp"
#include "protocol/ulvo/device_text.hpp"
#include "protocol/ulvo/fields.hpp"
#include "protocol/ulvo/packet.hpp"

namespace kuvra::protocol {
namespace {

// Any failed read ends a stream, so a device that stays silent longer than this per read ends the
// exchange early.
constexpr std::uint64_t kStreamReadMs = 300;

struct Exchange {
  std::uint64_t ack_timeout_ms;
  const char* ack_parse_error;  // filled with the parse error
  const char* status_error;     // filled with the status byte
  // Upper bound on frames read after the acknowledge; kSetTimestamp has 0 because it never
  // streams.
  int passes;
};

// Only this status format prints the status byte in hex; the other formats print it in decimal, so
// status 5 gives "0x05" here and "5" elsewhere.
constexpr Exchange kSetTimestamp{500, "SetTimestamp ACK parse error: {}",
                                 "SetTimestamp failed: 0x{:02X}", 0};
constexpr Exchange kRealtime{300, "Realtime ACK parse error: {}", "Realtime query failed: {}", 20};
constexpr Exchange kDeviceInfo{1000, "DeviceInfo ACK parse error: {}",
                               "DeviceInfo query failed: {}", 50};
constexpr Exchange kExceptions{1000, "Alarm ACK parse error: {}", "Alarm query failed: {}", 20};

// The first frame after a request is the acknowledge, whatever its type.
Result<void> read_acknowledge(Transport& link, const Exchange& exchange) {
  const auto frame = link.read_packet(exchange.ack_timeout_ms, HEAD_RESPONSE);
  if (!frame) return fail(frame.error());
  const auto ack = parse_packet(*frame);
  // The format strings come from the Exchange at run time, so fmt::runtime skips the compile-time
  // check, and each string must have exactly one placeholder.
  if (!ack) return fail(fmt::format(fmt::runtime(exchange.ack_parse_error), ack.error()));
  // An empty acknowledge payload counts as success; otherwise byte 0 is a status, and any nonzero
  // value fails the whole query.
  if (!ack->payload.empty() && ack->payload[0] != 0) {
    return fail(fmt::format(fmt::runtime(exchange.status_error), unsigned{ack->payload[0]}));
  }
  return {};
}

Result<void> request_acknowledged(Transport& link, const Bytes& request, const Exchange& exchange) {
  // send_request empties the receive buffer first, so the next frame read is this request's
  // acknowledge.
  if (auto sent = send_request(link, request); !sent) return sent;
  return read_acknowledge(link, exchange);
}

// Hands each data frame to `handle` until an end frame, a read error or the pass limit. After the
// acknowledge nothing fails: malformed frames are skipped and still count as a pass.
template <typename Handle>
void read_stream(Transport& link, const Exchange& exchange, Handle&& handle) {
  for (int pass = 0; pass < exchange.passes; ++pass) {
    const auto frame = link.read_packet(kStreamReadMs, HEAD_RESPONSE);
    if (!frame) return;
    const auto packet = parse_packet(*frame);
    if (!packet) continue;
    if (packet->frame_type == FRAME_TYPE_END) return;
    handle(*packet);
  }
}

// A counted list: byte 0 is n, then at most n whole entries of `size` bytes from offset 1.
template <typename Visit>
void for_each_entry(const Bytes& payload, std::size_t size, Visit&& visit) {
  // An empty payload has no count byte and yields no entries.
  if (payload.empty()) return;
  std::size_t at = 1;
  // A short payload stops the loop early: for {3, a, b, c, d} with size 2, entries start at 1 and
  // 3, and at 5 the check 5 + 2 <= 5 fails, so only two are visited although the count says three.
  for (unsigned k = 0; k < payload[0] && at + size <= payload.size(); ++k, at += size) visit(at);
}

void add_ports(const Bytes& payload, std::vector<std::uint8_t>& types,
               std::vector<std::uint32_t>& voltages, std::vector<std::int16_t>& currents) {
  // Each 5-byte entry is a type byte, a u16 voltage and a u16 current read as signed; all three
  // vectors get one value per entry, so their lengths stay equal.
  for_each_entry(payload, 5, [&](std::size_t at) {
    types.push_back(payload[at]);
    voltages.push_back(u16_le(payload, at + 1));
    currents.push_back(static_cast<std::int16_t>(u16_le(payload, at + 3)));
  });
}

// Lists are appended, so several frames with the same tag add up. Power and energy need 4 bytes,
// and a shorter payload leaves the earlier value in place. Unknown tags are ignored.
void add_realtime(RawRealtime& record, const Packet& packet) {
  const Bytes& p = packet.payload;
  switch (reply_tag(packet)) {
    case TAG_CELL_VOLTAGES:
      for_each_entry(p, 2, [&](std::size_t at) { record.cell_voltages.push_back(u16_le(p, at)); });
      break;
    case TAG_TEMPERATURES:
      for_each_entry(p, 2, [&](std::size_t at) {
        record.temperatures.push_back(static_cast<std::int16_t>(u16_le(p, at)));
      });
      break;
    case TAG_INPUT_PORTS:
      add_ports(p, record.in_types, record.in_voltages, record.in_currents);
      break;
    case TAG_OUTPUT_PORTS:
      add_ports(p, record.out_types, record.out_voltages, record.out_currents);
      break;
    case TAG_POWER:
      if (p.size() >= 4) record.power = u32_le(p, 0);
      break;
    case TAG_ENERGY:
      if (p.size() >= 4) record.energy = u32_le(p, 0);
      break;
    case TAG_SOC:
      // An empty SOC or SOH payload resets the value to 0 instead of keeping it.
      record.soc = p.empty() ? 0 : p[0];
      break;
    case TAG_SOH:
      record.soh = p.empty() ? 0 : p[0];
      break;
    default:
      break;
  }
}

// Collects one device-information stream. Every text and cell item goes through one assembler.
class DeviceInfoReader {
 public:
  void add(const Packet& packet) {
    const std::uint8_t tag = reply_tag(packet);
    const Bytes& p = packet.payload;
    // The twelve cell tags 0x34..0x3F are tested before the versions and the text tags, so they
    // never reach text_field or add_number.
    if (tag >= TAG_CELL_SERIAL_FIRST && tag < TAG_CELL_SERIAL_FIRST + 12) {
      add_cell(tag, p);
    } else if (tag >= TAG_VERSION_FIRST && tag < TAG_VERSION_FIRST + 7) {
      if (p.size() >= 4) *version_field(tag - TAG_VERSION_FIRST) = format_version(u32_le(p, 0));
    } else if (auto* text = text_field(tag)) {
      // A multi-part text writes its field only when its last part arrives; until then the field
      // keeps its earlier value.
      if (auto value = read_tlv_string(assembler_, tag, p)) *text = std::move(*value);
    } else {
      add_number(tag, p);
    }
  }

  DeviceInfo finish() {
    // For each cell, its non-empty texts are joined with ", ". If only cell index 2 has "A" and
    // "B", cell_serials grows to three entries, {"", "", "A, B"}.
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      std::vector<std::string> texts;
      for (const auto& text : cells_[i]) {
        if (!text.empty()) texts.push_back(text);
      }
      if (texts.empty()) continue;
      // This only ever grows the list, so serials already present at higher indices are kept.
      if (info_.cell_serials.size() < i + 1) info_.cell_serials.resize(i + 1);
      info_.cell_serials[i] = fmt::format("{}", fmt::join(texts, ", "));
    }
    // info_ is moved out, so the reader must not be used after finish.
    return std::move(info_);
  }

 private:
  // Returns a pointer into info_, or null so that add() passes the tag on to add_number.
  std::string* text_field(std::uint8_t tag) {
    switch (tag) {
      case TAG_MANUFACTURER:
        return &info_.manufacturer;
      case TAG_MODEL:
        return &info_.model;
      case TAG_SERIAL_NUMBER:
        return &info_.serial_number;
      case TAG_BATTERY_MAKER:
        return &info_.battery_maker;
      case TAG_BATTERY_MODEL:
        return &info_.battery_model;
      case TAG_CELL_SERIAL_TEXT:
        return &info_.cell_serial_text;
      default:
        return nullptr;
    }
  }

  std::string* version_field(int index) {
    std::string* fields[] = {&info_.protocol_chip_version,     &info_.bms_chip_version,
                             &info_.mcu_chip_version,          &info_.comm_module_version,
                             &info_.wireless_charging_version, &info_.hardware_version,
                             &info_.firmware_version};
    // index is 0..6, which the tag range test in add() guarantees; the array lists the versions in
    // tag order from 0x41.
    return fields[index];
  }

  // Each numeric tag needs a minimum payload length; shorter payloads and unknown tags are dropped
  // without an error.
  void add_number(std::uint8_t tag, const Bytes& p) {
    if (tag == TAG_PRODUCTION_DATE && p.size() >= 3) {
      info_.production_date = format_bcd_date(p[0], p[1], p[2]);
    } else if (tag == TAG_RATED_ENERGY && p.size() >= 4) {
      info_.rated_energy = u32_le(p, 0);
    } else if (tag == TAG_SAFETY_YEARS && !p.empty()) {
      info_.safety_years = p[0];
    } else if (tag == TAG_BATTERY_TYPE && !p.empty()) {
      info_.battery_type = battery_type_name(p[0]);
    } else if (tag == TAG_CYCLE_COUNT && p.size() >= 4) {
      info_.cycle_count = u32_le(p, 0);
    } else if (tag == TAG_TIMESTAMP && p.size() >= 4) {
      info_.device_timestamp = u32_le(p, 0);
    }
  }

  // A cell item's first byte is not part of the serial (of a multi-part item, only the first
  // byte of the joined data).
  void add_cell(std::uint8_t tag, const Bytes& p) {
    // Cell items share assembler_ with the text items, so, per collect_item, a part of another
    // item arriving in between drops the parts collected so far.
    auto data = collect_item(assembler_, tag, p);
    if (!data) return;
    std::span<const std::uint8_t> serial(*data);
    // Data of one byte or less is kept whole; only longer data loses its first byte.
    if (serial.size() > 1) serial = serial.subspan(1);
    const bool second = tag >= TAG_CELL_SERIAL_SECOND;
    // Tag 0x3B is a second text and gives cell 1, slot 1; tag 0x35 gives cell 1, slot 0.
    const int cell = tag - (second ? TAG_CELL_SERIAL_SECOND : TAG_CELL_SERIAL_FIRST);
    cells_[cell][second ? 1 : 0] = decode_device_text(serial);
  }

  DeviceInfo info_;
  PartAssembler assembler_;
  std::array<std::array<std::string, 2>, 6> cells_;
};

std::optional<AlarmItem> alarm_from(const Packet& packet) {
  const std::uint8_t tag = reply_tag(packet);
  const Bytes& p = packet.payload;
  // Only tags 0x60..0x62 with at least 9 bytes are alarms. The layout is type, cell index, u16
  // value, u32 timestamp and state; bytes past the ninth are ignored.
  if (tag < TAG_ALARM_FIRST || tag > TAG_ALARM_FIRST + 2 || p.size() < 9) return std::nullopt;
  const std::uint16_t raw = u16_le(p, 2);
  AlarmItem alarm;
  alarm.alarm_type = p[0];
  alarm.cell_index = p[1];
  alarm.error_value =
      tag == TAG_ALARM_FIRST + 1 ? std::int32_t{static_cast<std::int16_t>(raw)} : std::int32_t{raw};
  alarm.timestamp = u32_le(p, 4);
  alarm.state = p[8];
  return alarm;
}

// The status byte of a connection-status frame, or nothing for any other frame. Data frames and
// end frames are dropped before parsing.
std::optional<std::uint8_t> connection_status(const Bytes& frame) {
  if (frame.empty()) return std::nullopt;
  // A byte 2 below 0x80 or equal to FRAME_TYPE_END rejects the frame without parsing it; frames
  // shorter than three bytes go on to parse_packet.
  if (frame.size() >= 3 && (frame[2] < 0x80 || frame[2] == FRAME_TYPE_END)) return std::nullopt;
  const auto packet = parse_packet(frame);
  if (!packet || packet->frame_type != FRAME_TYPE_READ || packet->command != CMD_CONNECTION_QUERY) {
    return std::nullopt;
  }
  // An empty payload is read as status 1, which query_connection treats as not ready.
  return packet->payload.empty() ? 1 : packet->payload[0];
}

// The status deadline is counted from the write; each probe read waits at most 100 ms; the model
// deadline is counted from the device-information acknowledge.
constexpr std::uint64_t kStatusDeadlineMs = 500;
constexpr std::uint64_t kProbeReadMs = 100;
constexpr std::uint64_t kModelDeadlineMs = 2000;

}  // namespace

std::uint64_t steady_clock_ms() {
  using namespace std::chrono;
  // The steady clock's epoch is arbitrary, so only differences between two readings mean anything.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

Result<void> set_timestamp(Transport& link, std::uint32_t unix_seconds) {
  // The seconds go out as four little-endian bytes, so 0x12345678 is sent as 78 56 34 12; only the
  // acknowledge is read back.
  return request_acknowledged(link, write_request(CMD_SET_TIMESTAMP, u32_le_bytes(unix_seconds)),
                              kSetTimestamp);
}

Result<RawRealtime> query_realtime(Transport& link) {
  if (auto ack = request_acknowledged(link, read_request(CMD_REALTIME), kRealtime); !ack) {
    return fail(ack.error());
  }
  RawRealtime record;
  // The record holds whatever arrived before the stream ended; if no data came, it is the default
  // record.
  read_stream(link, kRealtime, [&](const Packet& packet) { add_realtime(record, packet); });
  return record;
}

Result<std::vector<DataItem>> query_device_info(Transport& link) {
  if (auto ack = request_acknowledged(link, read_request(CMD_DEVICE_INFO), kDeviceInfo); !ack) {
    return fail(ack.error());
  }
  DeviceInfoReader reader;
  read_stream(link, kDeviceInfo, [&](const Packet& packet) { reader.add(packet); });
  return device_info_rows(reader.finish());
}

Result<std::vector<AlarmItem>> query_exceptions(Transport& link) {
  if (auto ack = request_acknowledged(link, read_request(CMD_EXCEPTIONS), kExceptions); !ack) {
    return fail(ack.error());
  }
  std::vector<AlarmItem> alarms;
  read_stream(link, kExceptions, [&](const Packet& packet) {
    // Frames that are not alarms are dropped without an error.
    if (auto alarm = alarm_from(packet)) alarms.push_back(*alarm);
  });
  return alarms;
}

Result<std::string> query_connection(Transport& link, const MonotonicClock& clock) {
  // No acknowledge is read here; the answer is the connection-status frame itself, and any other
  // frame is ignored.
  if (auto sent = send_request(link, read_request(CMD_CONNECTION_QUERY)); !sent) {
    return fail(sent.error());
  }
  const std::uint64_t written = clock();
  std::optional<std::uint8_t> status;
  while (!status) {
    const std::uint64_t elapsed = clock() - written;
    if (elapsed >= kStatusDeadlineMs) return fail("Connection query timeout");
    // Each read is capped by the time left: at 450 ms elapsed it waits at most 50 ms, and at 0 ms
    // it waits 100 ms, so the loop never passes the 500 ms deadline by more than one read.
    const auto frame =
        link.read_packet(std::min(kStatusDeadlineMs - elapsed, kProbeReadMs), HEAD_RESPONSE);
    if (frame) status = connection_status(*frame);
  }
  // A nonzero status fails the probe with the status byte in hex.
  if (*status != 0) {
    return fail(fmt::format("设备未就绪，连接查询结果: 0x{:02X}", unsigned{*status}));
  }

  if (auto ack = request_acknowledged(link, read_request(CMD_DEVICE_INFO), kDeviceInfo); !ack) {
    return fail(ack.error());
  }
  const std::uint64_t acknowledged = clock();
  PartAssembler assembler;
  // Unlike read_stream, this loop has no pass limit: it ends only at the 2000 ms deadline, at an
  // end frame, or when the model is complete.
  while (clock() - acknowledged < kModelDeadlineMs) {
    const auto frame = link.read_packet(kProbeReadMs, HEAD_RESPONSE);
    if (!frame) continue;
    const auto packet = parse_packet(*frame);
    if (!packet) continue;
    if (packet->frame_type == FRAME_TYPE_END) break;
    // Other tags are skipped, so only model parts ever reach this local assembler.
    if (reply_tag(*packet) != TAG_MODEL) continue;
    // Returns as soon as the model is complete and leaves the rest of the stream unread; the next
    // request's send_request clears it.
    if (auto model = read_tlv_string(assembler, TAG_MODEL, packet->payload)) return *model;
  }
  // Reached when an end frame arrives or the deadline passes before the model text is complete.
  return fail("未读取到设备型号");
}

}  // namespace kuvra::protocol
