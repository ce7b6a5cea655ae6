/*
 * Decodes Bluetooth notification bytes into the decoder's realtime values, device information and
 * alarm list. Bytes are reassembled separately for each stream key. ble_parse_notification appends
 * a notification to its key's buffer and first strips a trailer left over from the previous one.
 * It then keeps asking find_record for a record at the buffer's front, erases that record's bytes
 * and passes its value to apply_record, which dispatches by type to the port, info-list, info-item
 * and alarm appliers. Bytes that start no record are dropped one at a time until one does. The
 * info_changed, alarms_changed and cycle_end flags are only ever set to true by these functions.
 */
#include "device/ble/ble_decoder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/utf8_text.hpp"
#include "device/ble/ble_frame.hpp"
#include "protocol/ulvo/device_text.hpp"
#include "protocol/ulvo/fields.hpp"

namespace kuvra::device::ble {
namespace {

using Span = std::span<const std::uint8_t>;

constexpr std::uint8_t kTypeCellVoltages = 0x01;
constexpr std::uint8_t kTypeTemperatures = 0x02;
constexpr std::uint8_t kTypeInputPorts = 0x03;
constexpr std::uint8_t kTypeOutputPorts = 0x04;
constexpr std::uint8_t kTypePower = 0x05;
constexpr std::uint8_t kTypeEnergy = 0x06;
constexpr std::uint8_t kTypeSoc = 0x07;
constexpr std::uint8_t kTypeSoh = 0x08;
constexpr std::uint8_t kTypeAlarmFirst = 0x60;
constexpr std::uint8_t kTypeAlarmSigned = 0x61;
constexpr std::uint8_t kTypeAlarmLast = 0x62;

constexpr std::size_t kMaxCells = 6;
constexpr std::size_t kMaxTemperatures = 3;
constexpr std::size_t kMaxInputPorts = 2;
constexpr std::size_t kMaxOutputPorts = 4;
constexpr std::size_t kPortBytes = 5;

struct Framing {
  std::size_t prefix;
  std::size_t trailer;
};
// Each entry is {prefix, trailer}, and the first entry that fits wins. Readings with a checksummed
// trailer are tried before the bare reading at the same offset.
constexpr Framing kFramings[] = {{0, 2}, {0, 0}, {2, 2}, {2, 0}};

bool is_alarm_type(std::uint8_t type) { return type >= kTypeAlarmFirst && type <= kTypeAlarmLast; }

// Layout: a count byte, then 5-byte entries of type, u16 voltage and i16 current. An empty value
// keeps the previous lists. For 11 bytes with count 3, entries at offsets 1 and 6 fit, but one at
// 11 would need 16 bytes, so two ports are kept.
void read_ports(Span v, std::size_t limit, std::vector<std::uint8_t>& types,
                std::vector<std::uint32_t>& voltages, std::vector<std::int16_t>& currents) {
  if (v.empty()) return;
  types.clear();
  voltages.clear();
  currents.clear();
  const std::size_t count = std::min<std::size_t>(v[0], limit);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 1 + kPortBytes * i;
    if (at + kPortBytes > v.size()) break;
    types.push_back(v[at]);
    voltages.push_back(read_u16_le(v, at + 1));
    currents.push_back(read_i16_le(v, at + 3));
  }
}

void apply_alarm(BleDecoder& d, std::uint8_t type, Span v) {
  // Layout: byte 0 is the subtype, byte 1 the cell index, bytes 2-3 the error value, bytes 4-7 the
  // timestamp and byte 8 the state.
  if (v.size() < 9) return;
  protocol::AlarmItem alarm;
  alarm.cell_index = v[1];
  alarm.timestamp = read_u32_le(v, 4);
  alarm.state = v[8];
  // For the signed type, a zero error value is kept. For the unsigned types, a zero error value
  // drops the alarm.
  if (type == kTypeAlarmSigned) {
    alarm.error_value = read_i16_le(v, 2);
    alarm.alarm_type = alarm.error_value >= 0 ? 3 : 4;
  } else {
    alarm.error_value = read_u16_le(v, 2);
    alarm.alarm_type = (type == kTypeAlarmFirst && v[0] == 2) ? 2 : 1;
    if (alarm.error_value == 0) return;
  }
  if (alarm.timestamp == 0) return;
  // A device that pushes its log again repeats alarms already listed, not only the last one.
  if (std::find(d.alarm_list.begin(), d.alarm_list.end(), alarm) != d.alarm_list.end()) return;
  d.last_alarm = alarm;
  d.alarm_list.push_back(alarm);
  // Trims from the front, so the oldest entries go first. At 501 entries, one is erased.
  if (d.alarm_list.size() > BLE_ALARM_LIMIT) {
    d.alarm_list.erase(
        d.alarm_list.begin(),
        d.alarm_list.begin() + static_cast<std::ptrdiff_t>(d.alarm_list.size() - BLE_ALARM_LIMIT));
  }
  d.alarms_changed = true;
}

// A sequence of code, length and value items. Parsing stops at the first item whose length runs
// past the end. info_changed is set even if nothing was read.
void apply_info_list(BleDecoder& d, Span v) {
  std::size_t p = 0;
  while (p + 2 <= v.size()) {
    const std::uint8_t code = v[p];
    const std::size_t len = v[p + 1];
    if (p + 2 + len > v.size()) break;
    const Span item = v.subspan(p + 2, len);
    switch (code) {
      case 1:
        d.device_info.model = ble_decode_text(item);
        break;
      case 2:
        d.device_info.manufacturer = ble_decode_text(item);
        break;
      case 3:
        if (len >= 4) d.device_info.rated_energy = read_u32_le(item, 0);
        break;
      default:
        ble_apply_info_item(d, code, item);
    }
    p += 2 + len;
  }
  d.info_changed = true;
}

void apply_record(BleDecoder& d, std::uint8_t type, Span v) {
  auto& rt = d.raw_realtime;
  const std::size_t n = v.size();
  switch (type) {
    // A count byte, then u16 values. The test 3 + 2i <= n checks that bytes 1+2i and 2+2i exist.
    // With n = 6 and count 4, only i = 0 and 1 pass, so two voltages are kept.
    case kTypeCellVoltages:
      if (n >= 1) {
        rt.cell_voltages.clear();
        const std::size_t count = std::min<std::size_t>(v[0], kMaxCells);
        for (std::size_t i = 0; i < count && 3 + 2 * i <= n; ++i) {
          rt.cell_voltages.push_back(read_u16_le(v, 1 + 2 * i));
        }
      }
      return;
    case kTypeTemperatures:
      if (n >= 1) {
        rt.temperatures.clear();
        const std::size_t count = std::min<std::size_t>(v[0], kMaxTemperatures);
        for (std::size_t i = 0; i < count && 3 + 2 * i <= n; ++i) {
          rt.temperatures.push_back(read_i16_le(v, 1 + 2 * i));
        }
      }
      return;
    case kTypeInputPorts:
      read_ports(v, kMaxInputPorts, rt.in_types, rt.in_voltages, rt.in_currents);
      return;
    case kTypeOutputPorts:
      read_ports(v, kMaxOutputPorts, rt.out_types, rt.out_voltages, rt.out_currents);
      return;
    case kTypePower:
      // Too short a value leaves the previous reading in place. This holds for every fixed-size
      // case here.
      if (n >= 4) rt.power = read_u32_le(v, 0);
      return;
    case kTypeEnergy:
      if (n >= 4) rt.energy = read_u32_le(v, 0);
      return;
    case kTypeSoc:
      if (n >= 1) rt.soc = v[0];
      return;
    case kTypeSoh:
      if (n >= 1) rt.soh = v[0];
      return;
    case BLE_TYPE_INFO_LIST:
      apply_info_list(d, v);
      return;
    case BLE_TYPE_CYCLE_END:
      d.cycle_end = true;
      return;
    default:
      break;
  }
  // Known types that reach this point outside these two ranges (0x63, 0x80..0x83, 0x91,
  // 0xA0..0xA3) are consumed from the buffer and ignored.
  if (type >= 0x21 && type <= 0x47) {
    ble_apply_info_item(d, type, v);
  } else if (is_alarm_type(type)) {
    apply_alarm(d, type, v);
  }
}

std::string production_date(Span v) {
  const std::size_t n = v.size();
  // With six or more bytes, each pair of bytes is read as a tens digit and a units digit. With
  // three to five bytes, each byte is packed BCD, for example 0x25 -> 2*10 + 5 = 25. Anything
  // shorter gives an empty string.
  if (n >= 6) {
    return fmt::format("20{:02}{:02}{:02}", v[0] * 10 + v[1], v[2] * 10 + v[3], v[4] * 10 + v[5]);
  }
  if (n >= 3) {
    auto bcd = [](std::uint8_t b) { return static_cast<std::uint8_t>(10 * (b >> 4) + (b & 0x0F)); };
    return fmt::format("20{:02}{:02}{:02}", bcd(v[0]), bcd(v[1]), bcd(v[2]));
  }
  return {};
}

// A record found at the front of a buffer: where its value lies and how many bytes it takes.
struct Found {
  std::uint8_t type;
  std::size_t value_at;
  std::size_t value_len;
  // Offset just past the record and any trailer, that is, how many bytes the caller erases.
  std::size_t end;
  // True when a two-byte checksum trailer was consumed along with the record.
  bool trailer;
};

// Tries the four framings on the front of `buf`. Sets `waits` when one of them saw a known type
// whose record is not complete yet.
std::optional<Found> find_record(const Bytes& buf, bool& waits) {
  const std::size_t n = buf.size();
  for (const Framing f : kFramings) {
    const std::size_t o = f.prefix;
    if (n < o + 2) continue;
    const std::uint8_t type = buf[o];
    const std::size_t len = buf[o + 1];
    // An oversized length rules out this framing rather than the whole buffer.
    if (len > BLE_MAX_VALUE_LEN) continue;
    // Only a known type may have an empty value, so a stray zero-length pair is not taken as a
    // record.
    if (len == 0 && !ble_is_known_type(type)) continue;
    const std::size_t end = o + 2 + len + f.trailer;
    if (n < end) {
      if (ble_is_known_type(type)) waits = true;
      continue;
    }
    // A framing is accepted only if its record ends the buffer, is followed by a known type byte,
    // or is a bare alarm of 9 bytes. This rejects offsets that land mid-record.
    const bool boundary = n == end || ble_is_known_type(buf[end]) ||
                          (f.trailer == 0 && is_alarm_type(type) && len == 9);
    if (!boundary) continue;
    if (f.trailer == 2) {
      const std::uint16_t trailer = read_u16_le(buf, o + 2 + len);
      const std::uint16_t sum = ble_checksum16(Span(buf).subspan(o, 2 + len));
      // A zero trailer is accepted as well as the matching sum. For 05 04 10 27 00 00 40 00, the
      // first framing gets type 5, length 4 and end 8. The sum of the first six bytes is 0x40,
      // which matches, so the record is taken with its trailer.
      if (trailer != 0 && trailer != sum) continue;
    }
    return Found{type, o + 2, len, end, f.trailer == 2};
  }
  return std::nullopt;
}

// A record taken without trailer at the very end of the last notification may have its trailer in
// this one. Returns false when too few bytes are there yet to tell.
bool drop_late_trailer(BleDecoder& d, const std::string& key, Bytes& buf) {
  const auto pending = d.pending_trailers.find(key);
  if (pending == d.pending_trailers.end()) return true;
  const std::uint16_t checksum = pending->second;
  // The buffer holds at least the one byte just appended. If that byte could still begin a zero or
  // matching trailer, parsing waits for the next notification.
  if (buf.size() < 2) {
    if (buf[0] == 0 || buf[0] == (checksum & 0xFF)) return false;
    d.pending_trailers.erase(pending);
    return true;
  }
  const std::uint16_t head = read_u16_le(buf, 0);
  // Whether or not the two bytes match, the pending entry is cleared, so only the very next bytes
  // are checked.
  if (head == 0 || head == checksum) buf.erase(buf.begin(), buf.begin() + 2);
  d.pending_trailers.erase(pending);
  return true;
}

}  // namespace

std::uint16_t read_u16_le(std::span<const std::uint8_t> v, std::size_t at) {
  // Low byte first, so 0x34 0x12 reads as 0x1234.
  return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8));
}

std::int16_t read_i16_le(std::span<const std::uint8_t> v, std::size_t at) {
  // Reinterprets the bits, so 0xFF 0xFF becomes -1.
  return static_cast<std::int16_t>(read_u16_le(v, at));
}

std::uint32_t read_u32_le(std::span<const std::uint8_t> v, std::size_t at) {
  return static_cast<std::uint32_t>(v[at]) | static_cast<std::uint32_t>(v[at + 1]) << 8 |
         static_cast<std::uint32_t>(v[at + 2]) << 16 | static_cast<std::uint32_t>(v[at + 3]) << 24;
}

bool ble_is_known_type(std::uint8_t t) {
  // Also includes types that apply_record ignores, so those still count as record boundaries and
  // as reasons to wait.
  return (t >= 0x01 && t <= 0x08) || (t >= 0x20 && t <= 0x47) || (t >= 0x60 && t <= 0x63) ||
         (t >= 0x80 && t <= 0x83) || t == 0x90 || t == 0x91 || (t >= 0xA0 && t <= 0xA3);
}

std::string ble_decode_text(std::span<const std::uint8_t> bytes) {
  // Leading zero bytes are skipped first, so a byte-order mark after padding is still seen. An
  // all-zero value gives an empty string.
  const auto first =
      std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
  Span rest(first, bytes.end());
  if (rest.empty()) return {};
  const bool utf16 = rest.size() >= 2 &&
                     ((rest[0] == 0xFF && rest[1] == 0xFE) || (rest[0] == 0xFE && rest[1] == 0xFF));
  std::string text;
  if (utf16) {
    // Zero bytes are half of many UTF-16 characters: decode the whole text, then drop the
    // U+0000 characters that pad its end.
    text = protocol::decode_device_text(rest);
    while (!text.empty() && text.back() == '\0') text.pop_back();
  } else {
    while (!rest.empty() && rest.back() == 0) rest = rest.first(rest.size() - 1);
    // Trailing zero padding is cut off before decoding.
    text = protocol::decode_device_text(rest);
  }
  return std::string(trim_white_space(text));
}

std::string ble_number_text(std::span<const std::uint8_t> v) {
  // Takes the widest reading the length allows. Three bytes 01 02 03 read as u16 0x0201, giving
  // "513".
  if (v.size() >= 4) return std::to_string(read_u32_le(v, 0));
  if (v.size() >= 2) return std::to_string(read_u16_le(v, 0));
  if (v.size() == 1) return std::to_string(v[0]);
  return {};
}

void ble_store_cell_serial(BleDecoder& d, std::size_t index, std::span<const std::uint8_t> v) {
  auto& serials = d.device_info.cell_serials;
  // Grows the list so the index exists, leaving empty strings in the gaps. Index 2 on an empty
  // list gives three entries.
  if (serials.size() < index + 1) serials.resize(index + 1);
  // The first byte is skipped when there is more than one.
  serials[index] = ble_decode_text(v.size() > 1 ? v.subspan(1) : v);
}

void ble_apply_info_item(BleDecoder& d, std::uint8_t code, std::span<const std::uint8_t> v) {
  if (code < 0x21 || code > 0x47) return;
  auto& info = d.device_info;
  const std::size_t n = v.size();
  // Set before any length check, so even a value too short to store marks the info as changed.
  d.info_changed = true;
  if (code >= 0x34 && code <= 0x39) return ble_store_cell_serial(d, code - 0x34, v);
  // Both code ranges map to cell slots 0..5, so whichever arrives later overwrites the other.
  if (code >= 0x3A && code <= 0x3F) return ble_store_cell_serial(d, code - 0x3A, v);
  if (code >= 0x41) {
    // Codes 0x41..0x47 index these seven slots in order, from 0 to 6.
    std::string* versions[] = {&info.protocol_chip_version,     &info.bms_chip_version,
                               &info.mcu_chip_version,          &info.comm_module_version,
                               &info.wireless_charging_version, &info.hardware_version,
                               &info.firmware_version};
    *versions[code - 0x41] = ble_number_text(v);
    return;
  }
  switch (code) {
    case 0x21:
      info.manufacturer = ble_decode_text(v);
      break;
    case 0x22:
      info.model = ble_decode_text(v);
      break;
    case 0x23:
      info.serial_number = ble_decode_text(v);
      break;
    case 0x24:
      info.production_date = production_date(v);
      break;
    case 0x25:
      if (n >= 4) info.rated_energy = read_u32_le(v, 0);
      break;
    case 0x26:
      if (n >= 1) info.safety_years = v[0];
      break;
    case 0x27:
      if (n >= 1) info.battery_type = protocol::battery_type_name(v[0]);
      break;
    case 0x28:
      if (n >= 4) info.cycle_count = read_u32_le(v, 0);
      break;
    case 0x31:
      info.battery_maker = ble_decode_text(v);
      break;
    case 0x32:
      info.battery_model = ble_decode_text(v);
      break;
    case 0x33:
      info.cell_serial_text = ble_decode_text(v);
      break;
    case 0x40:
      if (n >= 4) info.device_timestamp = read_u32_le(v, 0);
      break;
    default:
      break;  // 0x29..0x30: announced but not kept
  }
}

void ble_parse_notification(BleDecoder& d, const std::string& key,
                            std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // The buffer for a key is created on its first notification.
  Bytes& buf = d.reassembly_buffers[key];
  buf.insert(buf.end(), data.begin(), data.end());
  // The late trailer cannot be judged yet. Bytes stay buffered until more arrive.
  if (!drop_late_trailer(d, key, buf)) return;
  // Caps the records handled per call. Any left over are handled on the next notification.
  for (int step = 0; step < BLE_RECORDS_PER_CALL; ++step) {
    if (buf.empty()) return;
    if (buf.size() > BLE_BUFFER_LIMIT) {
      // An overgrown buffer is discarded whole rather than scanned.
      buf.clear();
      return;
    }
    // A record split right after its type byte: the byte alone is worth waiting for.
    bool waits = buf.size() == 1 && ble_is_known_type(buf[0]);
    const auto found = find_record(buf, waits);
    if (!found) {
      // Waits for more bytes when a known type looks incomplete. Otherwise one byte is dropped to
      // resynchronise.
      if (waits) return;
      buf.erase(buf.begin());
      continue;
    }
    // The value is copied out because the erase below invalidates the buffer's iterators.
    const Bytes value(
        buf.begin() + static_cast<std::ptrdiff_t>(found->value_at),
        buf.begin() + static_cast<std::ptrdiff_t>(found->value_at + found->value_len));
    // A record taken bare that ends exactly at the buffer's end may have its trailer in the next
    // notification. The sum of its type, length and value is kept so drop_late_trailer can strip
    // that trailer.
    if (!found->trailer && found->end == buf.size()) {
      d.pending_trailers[key] =
          ble_checksum16(Span(buf).subspan(found->value_at - 2, found->value_len + 2));
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(found->end));
    apply_record(d, found->type, value);
  }
}

}  // namespace kuvra::device::ble
