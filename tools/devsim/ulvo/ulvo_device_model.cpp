/*
 * Simulates a ULVO device at the byte level. receive buffers host bytes and answers each complete
 * request frame; answer picks the reply by frame type and command and applies faults; deliver cuts
 * the reply into pieces as the configured delivery asks. parse_key_values and model_config turn
 * scenario text into the UlvoModelConfig the model starts from. Between calls the model keeps its
 * receive buffer, the count of answered requests, the forced rejections left, whether
 * authentication ever succeeded, and a clock that a timestamp write replaces.
 */
#include "tools/devsim/ulvo/ulvo_device_model.hpp"

#include <algorithm>
#include <charconv>

#include "protocol/frame.hpp"

namespace kuvra::devsim {
namespace {

using protocol::Packet;

// Both helpers append little-endian, low byte first.
void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The characters without a terminating NUL.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes u32_body(std::uint32_t v) {
  Bytes out;
  put_u32(out, v);
  return out;
}
// One part of a multi-part item: index, count, then the part's bytes.
Bytes part(std::uint8_t index, std::uint8_t count, const Bytes& bytes) {
  // Sized once and filled in place: growing a two-byte vector trips a false -Warray-bounds of
  // g++ 12.
  Bytes out(bytes.size() + 2);
  // The part index counts from 0 and is followed by the total count, as device_info_frames uses
  // for its two-part items.
  out[0] = index;
  out[1] = count;
  std::copy(bytes.begin(), bytes.end(), out.begin() + 2);
  return out;
}

// An acknowledgement: a read-type frame whose body is the request's command and a status; stream
// sends data only after status 0.
Bytes ack(std::uint8_t command, std::uint8_t status) {
  return device_frame(protocol::FRAME_TYPE_READ, {command, status});
}
Bytes end_frame() { return device_frame(protocol::FRAME_TYPE_END, {0x00}); }

// One two-cell power bank throughout: two cells in series, two temperature sensors, charging at
// 5 V while it powers a 9 V device and a Micro-USB one; power and energy follow from those.
std::vector<Bytes> realtime_frames() {
  // The cells and temps lists each start with the number of 16-bit values that follow.
  Bytes cells{2};
  for (std::uint16_t mv : {3700, 3712}) put_u16(cells, mv);
  Bytes temps{2};
  // Signed readings are stored as their 16-bit two's complement.
  for (std::int16_t t : {251, 263}) put_u16(temps, static_cast<std::uint16_t>(t));
  Bytes in{1, 2};
  put_u16(in, 5000);
  put_u16(in, 1500);
  Bytes out{2, 1};
  put_u16(out, 9000);
  put_u16(out, 2000);
  out.push_back(3);
  put_u16(out, 5000);
  put_u16(out, 500);
  return {device_frame(1, cells),
          device_frame(2, temps),
          device_frame(3, in),
          device_frame(4, out),
          device_frame(5, u32_body(20500)),  // mW: 9 V x 2 A + 5 V x 0.5 A out
          device_frame(6, u32_body(64380)),  // mWh: 87 % of the rated 74000
          device_frame(7, {87}),
          device_frame(8, {98})};
}

std::vector<Bytes> device_info_frames(const UlvoModelConfig& config) {
  // GBK "优沃科技" and UTF-16LE (with its mark) "宁德时代", each sent in two parts.
  const Bytes maker_gbk{0xD3, 0xC5, 0xCE, 0xD6, 0xBF, 0xC6, 0xBC, 0xBC};
  const Bytes battery_utf16{0xFF, 0xFE, 0x81, 0x5B, 0xB7, 0x5F, 0xF6, 0x65, 0xE3, 0x4E};
  // Cell serial items carry one leading byte that is not part of the text. Their date codes (the
  // three characters before the dash, or from the seventh on) read as days before the pack's own
  // production date, 2026-03-15.
  Bytes cell1 = text(
      "\x01"
      "ABCG10-0001");
  // The literals are split so that \x01 does not absorb the hex digits A, B, C after it. Split
  // items are cut mid-text: maker 4+4, battery 6+4, cell serial 6+6 bytes. Tag 0x40 carries
  // config.clock, so after a timestamp write the next read reports the new value.
  return {
      device_frame(0x21, part(0, 2, Bytes(maker_gbk.begin(), maker_gbk.begin() + 4))),
      device_frame(0x21, part(1, 2, Bytes(maker_gbk.begin() + 4, maker_gbk.end()))),
      device_frame(0x22, text(config.model)),
      device_frame(0x23, text(config.serial)),
      device_frame(0x24, {0x26, 0x03, 0x15}),
      device_frame(0x25, u32_body(74000)),
      device_frame(0x26, {5}),
      device_frame(0x27, {4}),
      device_frame(0x28, u32_body(123)),
      device_frame(0x31, part(0, 2, Bytes(battery_utf16.begin(), battery_utf16.begin() + 6))),
      device_frame(0x31, part(1, 2, Bytes(battery_utf16.begin() + 6, battery_utf16.end()))),
      device_frame(0x32, text("NCM-21700-SIM")),
      device_frame(0x34, part(0, 2, Bytes(cell1.begin(), cell1.begin() + 6))),
      device_frame(0x34, part(1, 2, Bytes(cell1.begin() + 6, cell1.end()))),
      device_frame(0x3A, text("\x01"
                              "XYZG10-2")),
      device_frame(0x35, text("\x02"
                              "QWERTYG1Y12")),
      device_frame(0x40, u32_body(config.clock)),
      device_frame(0x41, u32_body(0x01000203)),
      device_frame(0x42, u32_body(0x02010000)),
      device_frame(0x47, u32_body(0x03040506)),
  };
}

std::vector<Bytes> alarm_frames() {
  const std::uint32_t at = 1775001600;  // 2026-04-01 00:00:00 UTC, after the production date
  // Each body holds type, cell, a 16-bit value, a 32-bit time and a state, framed under its own
  // tag.
  const auto alarm = [&](std::uint8_t tag, std::uint8_t type, std::uint8_t cell,
                         std::uint16_t value, std::uint8_t state) {
    Bytes body{type, cell};
    put_u16(body, value);
    put_u32(body, at);
    body.push_back(state);
    return device_frame(tag, body);
  };
  // Cell 2 over-voltage while charging, cell 1 under-voltage while discharging, the second of the
  // two temperature sensors at 60.0 degC while charging.
  return {alarm(0x60, 1, 2, 4250, 1), alarm(0x61, 2, 1, 2950, 2), alarm(0x62, 3, 2, 600, 1)};
}

bool parse_number(const std::string& s, long long& out) {
  // A 0x prefix selects hex and the whole rest must parse: 0x1F gives 31, while 12abc, 0x and the
  // empty string fail.
  const bool hex = s.rfind("0x", 0) == 0;
  const char* first = s.data() + (hex ? 2 : 0);
  const auto [end, ec] = std::from_chars(first, s.data() + s.size(), out, hex ? 16 : 10);
  return ec == std::errc() && end == s.data() + s.size() && first != end;
}

}  // namespace

Bytes device_frame(std::uint8_t frame_type, const Bytes& body) {
  // The first body byte becomes the command and the rest the payload; an empty body gives command
  // 0 with no payload.
  const std::uint8_t command = body.empty() ? 0 : body.front();
  Bytes rest = body.empty() ? Bytes{} : Bytes(body.begin() + 1, body.end());
  Packet packet = protocol::build_packet(frame_type, command, std::move(rest));
  Bytes frame = protocol::encode_packet(packet);
  // Only the head byte is replaced, so the CRC in the last byte is recomputed over every byte
  // before it.
  frame.front() = protocol::HEAD_RESPONSE;
  frame.back() = protocol::crc8(std::span(frame.data(), frame.size() - 1));
  return frame;
}

std::map<std::string, std::string> parse_key_values(std::string_view input) {
  // Input is split at newlines, and a # starts a comment to the end of the line. Lines without =
  // are skipped, and keys and values are trimmed of spaces, tabs and CR. The first = splits, so a
  // value may hold =, and a repeated key keeps its last value. For example, " model = X1 # note"
  // gives model → X1.
  std::map<std::string, std::string> out;
  const auto trim = [](std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    // A string of blanks trims to empty.
    if (first == std::string_view::npos) return std::string();
    return std::string(s.substr(first, s.find_last_not_of(" \t\r") - first + 1));
  };
  while (!input.empty()) {
    const auto eol = input.find('\n');
    std::string_view line = input.substr(0, eol);
    input = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
    line = line.substr(0, line.find('#'));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    out[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return out;
}

Result<UlvoModelConfig> model_config(const std::map<std::string, std::string>& values) {
  UlvoModelConfig config;
  // Keys come in sorted map order; numeric is worked out for every value but checked only for the
  // numeric keys.
  for (const auto& [key, value] : values) {
    long long n = 0;
    const bool numeric = parse_number(value, n);
    const auto need_number = [&]() -> Result<void> {
      if (!numeric) return fail("scenario: " + key + " needs a number, got '" + value + "'");
      return {};
    };
    if (key == "key") {
      // Exactly 8 hex digits, two per byte in order: 0A0B0C0D gives 0A 0B 0C 0D, and a 0x prefix
      // makes the value too long.
      if (value.size() != 8) return fail("scenario: key needs 8 hex digits");
      for (int i = 0; i < 4; ++i) {
        unsigned byte = 0;
        const auto [end, ec] =
            std::from_chars(value.data() + 2 * i, value.data() + 2 * i + 2, byte, 16);
        if (ec != std::errc() || end != value.data() + 2 * i + 2) return fail("scenario: bad key");
        config.key[i] = static_cast<std::uint8_t>(byte);
      }
    } else if (key == "model") {
      config.model = value;
    } else if (key == "serial") {
      config.serial = value;
    } else if (key == "split") {
      // frame keeps whole frames, 1 and 63 cut the byte stream into pieces of that size, and
      // coalesced sends it as one piece (see deliver).
      if (value == "frame")
        config.delivery = Delivery::Frames;
      else if (value == "1")
        config.delivery = Delivery::Bytes1;
      else if (value == "63")
        config.delivery = Delivery::Bytes63;
      else if (value == "coalesced")
        config.delivery = Delivery::Coalesced;
      else
        return fail("scenario: split is frame, 1, 63 or coalesced");
    } else {
      // The casts narrow values: a status of 300 is stored as 44, and any nonzero silent, bad_crc
      // or no_end turns that setting on.
      static const std::map<std::string, void (*)(UlvoModelConfig&, long long)> numbers{
          {"connection_status",
           [](UlvoModelConfig& c, long long v) { c.connection_status = std::uint8_t(v); }},
          {"realtime_status",
           [](UlvoModelConfig& c, long long v) { c.realtime_status = std::uint8_t(v); }},
          {"info_status",
           [](UlvoModelConfig& c, long long v) { c.device_info_status = std::uint8_t(v); }},
          {"alarm_status",
           [](UlvoModelConfig& c, long long v) { c.alarm_status = std::uint8_t(v); }},
          {"timestamp_status",
           [](UlvoModelConfig& c, long long v) { c.timestamp_status = std::uint8_t(v); }},
          {"reject", [](UlvoModelConfig& c, long long v) { c.reject_responses = int(v); }},
          {"silent", [](UlvoModelConfig& c, long long v) { c.silent = v != 0; }},
          {"bad_crc", [](UlvoModelConfig& c, long long v) { c.bad_crc = v != 0; }},
          {"noise", [](UlvoModelConfig& c, long long v) { c.noise_bytes = std::size_t(v); }},
          {"no_end", [](UlvoModelConfig& c, long long v) { c.no_end_frame = v != 0; }},
          {"die_after", [](UlvoModelConfig& c, long long v) { c.die_after_requests = int(v); }},
          {"clock", [](UlvoModelConfig& c, long long v) { c.clock = std::uint32_t(v); }},
      };
      const auto setter = numbers.find(key);
      if (setter == numbers.end()) continue;  // a key of the simulator around the model
      if (auto ok = need_number(); !ok) return fail(ok.error());
      setter->second(config, n);
    }
  }
  return config;
}

UlvoDeviceModel::UlvoDeviceModel(UlvoModelConfig config)
    : config_(std::move(config)), rejections_left_(config_.reject_responses) {}

// A request split over calls waits in host_bytes_ until it is complete; several complete requests
// in one call are answered in order and their pieces joined.
std::vector<Bytes> UlvoDeviceModel::receive(const std::uint8_t* data, std::size_t length) {
  host_bytes_.append(data, length);
  std::vector<Bytes> pieces;
  while (auto frame = host_bytes_.take_frame(protocol::HEAD_REQUEST)) {
    auto reply = answer(*frame);
    pieces.insert(pieces.end(), reply.begin(), reply.end());
  }
  return pieces;
}

std::vector<Bytes> UlvoDeviceModel::answer(const Bytes& frame) {
  // Silent and cut-off requests return before answered_ counts them, as do frames that do not
  // parse and unknown commands.
  if (config_.silent) return {};
  // A negative die_after never stops answers; otherwise answers stop once answered_ reaches it.
  if (config_.die_after_requests >= 0 && answered_ >= config_.die_after_requests) return {};
  auto parsed = protocol::parse_packet(frame);
  if (!parsed) return {};
  const Packet& request = *parsed;
  std::vector<Bytes> frames;
  const auto stream = [&](std::uint8_t status, std::vector<Bytes> data) {
    frames.push_back(ack(request.command, status));
    // Data frames follow only a status of 0; the end frame follows either way unless no_end is
    // set.
    if (status == 0) frames.insert(frames.end(), data.begin(), data.end());
    if (!config_.no_end_frame) frames.push_back(end_frame());
  };

  if (request.frame_type == protocol::FRAME_TYPE_AUTH &&
      request.command == protocol::AUTH_CHALLENGE) {
    const auto& c = config_.challenge;
    frames.push_back(device_frame(protocol::FRAME_TYPE_AUTH,
                                  {protocol::AUTH_CHALLENGE, c[0], c[1], c[2], c[3]}));
  } else if (request.frame_type == protocol::FRAME_TYPE_AUTH &&
             request.command == protocol::AUTH_RESPONSE) {
    // Byte i of the response must equal key[i] XOR challenge[i], and fewer than 4 payload bytes
    // fail.
    bool accepted = request.payload.size() >= 4;
    for (std::size_t i = 0; accepted && i < 4; ++i) {
      accepted = request.payload[i] == (config_.key[i] ^ config_.challenge[i]);
    }
    // Forced rejections are used up one per response, correct or not: reject 2 fails the first two
    // responses.
    if (rejections_left_ > 0) {
      --rejections_left_;
      accepted = false;
    }
    // Once accepted, authenticated_ stays true.
    authenticated_ = authenticated_ || accepted;
    frames.push_back(device_frame(protocol::FRAME_TYPE_AUTH,
                                  {protocol::AUTH_RESPONSE, std::uint8_t(accepted ? 0 : 1)}));
  } else if (request.frame_type == protocol::FRAME_TYPE_WRITE &&
             request.command == protocol::CMD_SET_TIMESTAMP) {
    frames.push_back(ack(request.command, config_.timestamp_status));
    // The clock changes only when the configured status is 0 and the payload holds 4 bytes, read
    // little-endian.
    if (config_.timestamp_status == 0 && request.payload.size() >= 4) {
      const auto& p = request.payload;
      config_.clock = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                      std::uint32_t(p[3]) << 24;
    }
  } else if (request.frame_type == protocol::FRAME_TYPE_READ) {
    switch (request.command) {
      case protocol::CMD_CONNECTION_QUERY:
        frames.push_back(
            device_frame(protocol::FRAME_TYPE_READ,
                         {protocol::CMD_CONNECTION_QUERY, config_.connection_status, 0x01}));
        break;
      case protocol::CMD_REALTIME:
        stream(config_.realtime_status, realtime_frames());
        break;
      case protocol::CMD_DEVICE_INFO:
        stream(config_.device_info_status, device_info_frames(config_));
        break;
      case protocol::CMD_EXCEPTIONS:
        stream(config_.alarm_status, alarm_frames());
        break;
      default:
        return {};
    }
  } else {
    return {};
  }
  ++answered_;
  if (config_.bad_crc) {
    // Inverts the last byte of every frame, acknowledgements and end frames included.
    for (auto& f : frames) f.back() ^= 0xFF;
  }
  return deliver(frames);
}

std::vector<Bytes> UlvoDeviceModel::deliver(const std::vector<Bytes>& frames) const {
  std::vector<Bytes> pieces;
  Bytes all;
  if (config_.noise_bytes > 0) {
    Bytes noise(config_.noise_bytes);
    // Noise cycles through 0x01 to 0x50 and comes before the frames; in Frames delivery it is a
    // piece of its own.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = std::uint8_t(0x01 + i % 0x50);
    if (config_.delivery == Delivery::Frames)
      pieces.push_back(noise);
    else
      all = noise;
  }
  if (config_.delivery == Delivery::Frames) {
    pieces.insert(pieces.end(), frames.begin(), frames.end());
    return pieces;
  }
  for (const auto& f : frames) all.insert(all.end(), f.begin(), f.end());
  // Coalesced uses one piece for the whole stream, at least 1 byte so the step is never 0; with
  // 63, a 130-byte stream goes out as 63, 63 and 4.
  const std::size_t size = config_.delivery == Delivery::Bytes1 ? 1
                           : config_.delivery == Delivery::Bytes63
                               ? 63
                               : std::max<std::size_t>(all.size(), 1);
  for (std::size_t at = 0; at < all.size(); at += size) {
    pieces.emplace_back(all.begin() + long(at),
                        all.begin() + long(std::min(all.size(), at + size)));
  }
  return pieces;
}

}  // namespace kuvra::devsim
