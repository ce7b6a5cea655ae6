// What BlueZ and any advertiser nearby hand the Bluetooth central, as decoded D-Bus values: the
// object manager's objects with their properties (any name, any type: a peripheral picks its own
// name, BlueZ passes it on), property-change signals of devices and characteristics, and object
// paths. They go through the central's readers of advertisements, addresses, services and flags,
// its property-change handling with notification streams open, and the link's scan with its name
// filter over a central that answers from them.
//
// Input: objects, then signals. An object: a path kind and text, then interfaces, each a kind
// byte and properties; a property: a name (one BlueZ uses, or text), a type and a value. A signal:
// the index of an object, an interface kind and properties. Texts are a length byte and bytes.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <span>

#include "common/utf8_text.hpp"
#include "device/ble/ble_link.hpp"
#include "device/ble/bluez_values.hpp"

namespace {

using namespace kuvra::device::ble;

// Prints the reason and aborts so the fuzzer records the input as a crash; the flush comes first
// because abort does not flush stdio buffers, and the message would otherwise be lost.
[[noreturn]] void give_up(const char* what) {
  std::printf("bluez_values_fuzz: %s\n", what);
  std::fflush(stdout);
  std::abort();
}

// Reads the fuzzer's bytes front to back. Once they run out, every read yields zero or an empty
// text, so decoding never fails and count-driven loops simply stop.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  bool empty() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  std::string text() {
    // The length byte is capped at what is left. For example, a length byte of 10 with only 4
    // bytes remaining yields a 4-byte text and leaves the input empty.
    const std::size_t length =
        std::min<std::size_t>(byte(), data_.size() - std::min(at_, data_.size()));
    std::string out(reinterpret_cast<const char*>(data_.data() + at_), length);
    at_ += length;
    return out;
  }
  // A text of the characters an object path may hold, slashes included.
  std::string path_text() {
    static constexpr char kChars[] =
        "ABCDEFabcdef0123456789_/ghijklmnopqrstuvwxyzGHIJKLMNOPQRSTUVWXYZ_0369/";
    std::string out = text();
    // Each byte is reduced modulo the table's length without its terminating NUL, so every output
    // character comes from the table. The result may be empty or hold repeated slashes.
    for (char& c : out) c = kChars[static_cast<unsigned char>(c) % (sizeof kChars - 1)];
    return out;
  }
  // Always starts with a slash. An empty text gives just "/".
  std::string absolute_path() {
    std::string out = "/";
    out += path_text();
    return out;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

// Interface and property names are picked by an input byte modulo the list size.
const std::string kInterfaces[] = {kDevice, kService, kCharacteristic, kAdapter,
                                   "org.freedesktop.DBus.Introspectable"};
const std::string kNames[] = {"Address",          "Name",  "RSSI",    "Connected",
                              "ServicesResolved", "UUID",  "Flags",   "Device",
                              "Service",          "Value", "Adapter", "Alias"};

// One property's value of the type the input picks; none when D-Bus would not carry it.
std::optional<sdbus::Variant> value(Input& in, const std::vector<std::string>& paths) {
  // The type byte selects a case modulo 10. Both 6 and 7 build object paths, but only 6 reuses a
  // decoded path, and only when one exists.
  const std::uint8_t type = in.byte();
  try {
    switch (type % 10) {
      case 0:
        return sdbus::Variant(kuvra::utf8_lossy(in.text()));
      case 1:
        return sdbus::Variant(static_cast<bool>(in.byte() & 1));
      case 2:
        // Two input bytes form a 16-bit value, so a signed RSSI can come out negative. The 32-bit
        // case below uses only two bytes too, so it stays within 0 to 65535.
        return sdbus::Variant(static_cast<std::int16_t>(in.byte() << 8 | in.byte()));
      case 3:
        return sdbus::Variant(static_cast<std::int32_t>(in.byte() << 8 | in.byte()));
      case 4: {
        const std::string bytes = in.text();
        return sdbus::Variant(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      }
      case 5: {
        std::vector<std::string> flags;
        // A count byte modulo 6 gives zero to five flags. A pick below 200 names a known flag;
        // anything higher reads free text instead.
        for (int n = in.byte() % 6; n > 0; --n) {
          static const char* const kFlags[] = {
              "read", "write", "notify", "write-without-response", "indicate", "broadcast"};
          const std::uint8_t pick = in.byte();
          flags.push_back(pick < 200 ? kFlags[pick % 6] : kuvra::utf8_lossy(in.text()));
        }
        return sdbus::Variant(flags);
      }
      case 6:
      case 7:
        // Paths mostly name another object, as BlueZ's do.
        if (!paths.empty() && type % 10 == 6) {
          return sdbus::Variant(sdbus::ObjectPath(paths[in.byte() % paths.size()]));
        }
        return sdbus::Variant(sdbus::ObjectPath(in.absolute_path()));
      case 8: {
        // An address as BlueZ writes it, or near it.
        std::string address;
        for (int i = 0; i < 6; ++i) {
          if (i) address += ':';
          address += fmt::format("{:02X}", in.byte());
        }
        // Six bytes become upper-case hex pairs joined by colons, 17 characters in all. Up to two
        // trailing characters from a text are then added (the byte modulo 3 gives 0 to 2), so the
        // address is either whole or slightly too long.
        return sdbus::Variant(address + in.text().substr(0, in.byte() % 3));
      }
      default:
        // Type 9 lands here: a 32-bit unsigned value taken from one byte.
        return sdbus::Variant(static_cast<std::uint32_t>(in.byte()));
    }
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

// Holds at most seven properties and stops early when the input ends. A name seen twice keeps the
// value assigned last. A name byte of 240 or above reads free text, which may be a name BlueZ
// never uses.
Properties properties(Input& in, const std::vector<std::string>& paths) {
  Properties out;
  for (int n = in.byte() % 8; n > 0 && !in.empty(); --n) {
    const std::uint8_t pick = in.byte();
    const std::string name =
        pick < 240 ? kNames[pick % std::size(kNames)] : kuvra::utf8_lossy(in.text());
    if (auto v = value(in, paths)) out[name] = std::move(*v);
  }
  return out;
}

ManagedObjects objects(Input& in, std::vector<std::string>& paths) {
  ManagedObjects out;
  // Decodes at most eleven objects. A byte below 12 decides the count.
  for (int n = in.byte() % 12; n > 0 && !in.empty(); --n) {
    const std::uint8_t kind = in.byte();
    std::string path;
    // Services and characteristics nest under an earlier path chosen by the kind byte, falling
    // back to hci0 for the first object. The kind's high bits pick the shape. For example, kind
    // 0x25 gives shape 2, a "/char" child of paths[0x25 % size].
    const std::string base = paths.empty() ? "/org/bluez/hci0" : paths[kind % paths.size()];
    switch ((kind >> 4) % 4) {
      case 0:
        path = "/org/bluez/hci0/dev_" + in.path_text();
        break;
      case 1:
        path = base + "/service" + in.path_text();
        break;
      case 2:
        path = base + "/char" + in.path_text();
        break;
      default:
        path = in.absolute_path();
    }
    // The path is recorded before its properties are decoded, so path-valued properties may point
    // at the object itself. A repeated path stays twice in paths, but its later interfaces replace
    // the earlier ones in the map.
    paths.push_back(path);
    Interfaces interfaces;
    // One to three interfaces. A repeated interface kind keeps the properties decoded last.
    for (int i = 1 + in.byte() % 3; i > 0; --i) {
      interfaces[kInterfaces[in.byte() % std::size(kInterfaces)]] = properties(in, paths);
    }
    out[sdbus::ObjectPath(path)] = std::move(interfaces);
  }
  return out;
}

// A central whose every answer comes from the decoded objects.
class DecodedCentral final : public BleCentral {
 public:
  ManagedObjects objects;

  BleResult<std::vector<std::string>> adapters(const BleCancel&) override {
    return std::vector<std::string>{"/org/bluez/hci0"};
  }
  BleResult<void> start_scan(const std::string&, const BleCancel&) override { return {}; }
  void stop_scan(const std::string&, const BleCancel&) override {}
  BleResult<std::vector<std::string>> peripherals(const std::string&, std::optional<Limit>,
                                                  const BleCancel&) override {
    std::vector<std::string> out;
    for (const auto& [path, interfaces] : objects) {
      // A peripheral is any object carrying the device interface, whatever the shape of its path.
      if (interfaces.contains(kDevice)) out.push_back(path);
    }
    return out;
  }
  BleResult<std::optional<BleAdvertisement>> advertisement(const std::string& p,
                                                           const BleCancel&) override {
    const auto it = objects.find(sdbus::ObjectPath(p));
    if (it == objects.end() || !it->second.contains(kDevice)) return ble_error("no device");
    return std::optional<BleAdvertisement>(advertisement_of(it->second.at(kDevice)));
  }
  BleAddress address(const std::string& p) override { return address_of_path(p); }
  BleResult<void> connect(const std::string&, Limit, const BleCancel&) override {
    return ble_error("no");
  }
  void disconnect(const std::string&, Limit) override {}
  BleResult<void> discover_services(const std::string&, Limit, const BleCancel&) override {
    return {};
  }
  BleResult<std::vector<BleService>> services(const std::string&, const BleCancel&) override {
    return std::vector<BleService>{};
  }
  BleResult<std::shared_ptr<BleNotificationStream>> notifications(const std::string&) override {
    return ble_error("no");
  }
  BleResult<void> subscribe(const std::string&, const BleCharacteristic&, Limit,
                            const BleCancel&) override {
    return ble_error("no");
  }
  BleResult<void> write(const std::string&, const BleCharacteristic&, std::span<const std::uint8_t>,
                        Limit, const BleCancel&) override {
    return ble_error("no");
  }
};

// sleep_for advances time at once instead of waiting, so the scan's pauses cost no wall time. The
// atomic lets the link's runtime thread and the caller share the time point. The fixed Unix time
// keeps runs repeatable.
class VirtualClock final : public BleClock {
 public:
  std::chrono::steady_clock::time_point now() override { return now_.load(); }
  void sleep_for(std::chrono::milliseconds d) override { now_.store(now_.load() + d); }
  std::int64_t unix_seconds() override { return 1700000000; }

 private:
  std::atomic<std::chrono::steady_clock::time_point> now_{};
};

// Built once per process and reused. Each run replaces only the central's objects.
struct Scanner {
  VirtualClock clock;
  std::shared_ptr<DecodedCentral> central = std::make_shared<DecodedCentral>();
  std::unique_ptr<BleLink> link;
  Scanner() {
    BleLinkOptions options;
    options.central = central;
    options.clock = &clock;
    options.runtime_threads = 1;
    // Two passes over the list, then the scan ends.
    options.timings.scan_pause = std::chrono::milliseconds(100);
    options.timings.scan_limit = std::chrono::milliseconds(150);
    auto created = BleLink::create(std::move(options));
    // A link that cannot be created is a harness failure, not a finding about the input.
    if (!created) give_up("the link did not start");
    link = std::move(*created);
  }
};

std::string upper_ascii(std::string text) {
  // The cast to unsigned char keeps toupper defined for bytes above 127.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void check_readers(const ManagedObjects& objects) {
  // Shared across every services_of call, it collects characteristic paths mapped to their UUIDs.
  // The loop below checks that each listed characteristic was entered.
  std::map<std::string, std::string> uuids;
  for (const auto& [path, interfaces] : objects) {
    if (const auto device = interfaces.find(kDevice); device != interfaces.end()) {
      const BleAdvertisement adv = advertisement_of(device->second);
      const auto address = get<std::string>(device->second, "Address");
      // A whole address as BlueZ writes it reads back as itself.
      const bool whole = address && address->size() == 17 &&
                         std::count(address->begin(), address->end(), ':') == 5 &&
                         std::all_of(address->begin(), address->end(), [](char c) {
                           return c == ':' || std::isxdigit(static_cast<unsigned char>(c));
                         });
      if (whole && ble_format_address(adv.address) != upper_ascii(*address)) {
        give_up("an address read as another");
      }
      // The name must read back exactly. It is absent when the property is missing or is not a
      // string.
      if (adv.local_name != get<std::string>(device->second, "Name")) give_up("another name");
    }
    (void)address_of_path(path);
    std::set<std::string> listed;
    for (const auto& service : services_of(objects, path, uuids)) {
      if (std::any_of(service.uuid.begin(), service.uuid.end(),
                      [](char c) { return c >= 'A' && c <= 'Z'; })) {
        give_up("a service UUID not in lower case");
      }
      for (const auto& c : service.characteristics) {
        // Within one path's services, a characteristic handle may appear only once.
        if (!listed.insert(c.handle).second) give_up("a characteristic listed twice");
        if (uuids.at(c.handle) != c.uuid) give_up("a characteristic's UUID was not recorded");
        const auto object = objects.find(sdbus::ObjectPath(c.handle));
        if (object == objects.end() || !object->second.contains(kCharacteristic)) {
          give_up("listed a characteristic that is none");
        }
      }
    }
  }
}

// Streams open for every device; each signal then ends some or feeds some.
void check_signals(Input& in, const ManagedObjects& objects, std::vector<std::string>& paths) {
  BluezSignals bus;
  std::map<std::string, std::shared_ptr<BleNotificationQueue>> streams;
  std::map<std::string, std::size_t> pushed;
  for (const auto& [path, interfaces] : objects) {
    const std::string device = device_of(path);
    // Paths that device_of maps to an empty string get no stream. Each device gets a single queue,
    // however many of its objects appear.
    if (device.empty() || streams.contains(device)) continue;
    streams[device] = std::make_shared<BleNotificationQueue>();
    bus.streams[device].push_back(streams[device]);
  }
  // Fills the bus's UUID table, so notifications can be labelled with the UUID of their
  // characteristic.
  for (const auto& [path, interfaces] : objects) (void)services_of(objects, path, bus.uuids);
  while (!in.empty() && !paths.empty()) {
    const std::string path = paths[in.byte() % paths.size()];
    const std::string interface = kInterfaces[in.byte() % std::size(kInterfaces)];
    const Properties changed = properties(in, paths);
    const auto stream = streams.find(device_of(path));
    // Whether the stream is open is noted before the signal, because the signal may itself close
    // it.
    const bool open = stream != streams.end() && !stream->second->closed();
    bus.properties_changed(path, interface, changed);
    const auto connected = get<bool>(changed, "Connected");
    // A false Connected signal on a device path must close that device's stream.
    if (interface == kDevice && connected && !*connected && streams.contains(path) &&
        !streams[path]->closed()) {
      give_up("a device's disconnection left its stream open");
    }
    if (interface == kCharacteristic && open && get<std::vector<std::uint8_t>>(changed, "Value")) {
      auto next = stream->second->next();
      const auto known = bus.uuids.find(path);
      // A notification carries the recorded UUID, or the characteristic's path when none was
      // recorded, and its value unchanged.
      if (!next || next->uuid != (known == bus.uuids.end() ? path : known->second) ||
          next->value != *get<std::vector<std::uint8_t>>(changed, "Value")) {
        give_up("a notification was not passed on as it came");
      }
    }
  }
}

void check_scan(Scanner& scanner, const ManagedObjects& objects) {
  scanner.central->objects = objects;
  std::atomic<bool> cancel{false};
  std::set<std::string> reported;
  ble_scan(*scanner.link, cancel, [&](const BleFoundDevice& found) {
    if (!upper_ascii(found.name).starts_with(BLE_NAME_PREFIX)) give_up("reported another name");
    // Ids must be 17 characters and already in upper case.
    if (found.id.size() != 17 || found.id != upper_ascii(found.id)) give_up("an odd device id");
    reported.insert(found.id);
  });
  // Every device whose name begins with the prefix, in any case, is reported under its address.
  std::set<std::string> expected;
  for (const auto& [path, interfaces] : objects) {
    const auto device = interfaces.find(kDevice);
    if (device == interfaces.end()) continue;
    const BleAdvertisement adv = advertisement_of(device->second);
    if (!adv.local_name || !upper_ascii(*adv.local_name).starts_with(BLE_NAME_PREFIX)) continue;
    // An all-zero address in the advertisement falls back to the address parsed from the object
    // path, mirroring what the scan is expected to report.
    const bool none =
        std::all_of(adv.address.begin(), adv.address.end(), [](std::uint8_t b) { return b == 0; });
    expected.insert(ble_format_address(none ? address_of_path(path) : adv.address));
  }
  // The comparison is between sets, so devices sharing one address count once.
  if (reported != expected) give_up("the scan reported other devices than it found");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Created on the first call and kept for the whole process, so the link and its runtime thread
  // are started only once.
  static Scanner* scanner = new Scanner;
  Input in({data, size});
  std::vector<std::string> paths;
  const ManagedObjects decoded = objects(in, paths);
  check_readers(decoded);
  check_scan(*scanner, decoded);
  // Runs last because signals are read from whatever input remains after the objects. The two
  // checks before it consume no input.
  check_signals(in, decoded, paths);
  return 0;
}
