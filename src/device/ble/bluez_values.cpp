/*
 * Reads BlueZ's D-Bus values into the central's types: object paths into device paths and
 * addresses, device properties into advertisements, and the object manager's listing into services
 * with their characteristics. BluezSignals takes PropertiesChanged values on the bus's thread. It
 * records the devices heard from, hands characteristic values to the notification queues open for
 * their device, and closes a device's queues when it reports a disconnect. services_of fills the
 * UUID map that properties_changed later uses to label each notification.
 */
#include "device/ble/bluez_values.hpp"

#include <cctype>

namespace kuvra::device::ble {
namespace {

// ASCII-only lowering, so UUIDs from BlueZ compare equal whatever their case; every other byte
// passes through unchanged.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Skips ahead to the next hex digit, then reads two characters as one byte, so "AA_BB_CC_DD_EE_FF"
// gives six bytes in order; once fewer than two characters remain, the remaining bytes stay zero.
BleAddress parse_address(const std::string& text) {
  BleAddress out{};
  std::size_t at = 0;
  for (auto& byte : out) {
    while (at < text.size() && !std::isxdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at + 2 > text.size()) break;
    byte = static_cast<std::uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16));
    at += 2;
  }
  return out;
}

std::uint8_t property_bits(const std::vector<std::string>& flags) {
  static const std::map<std::string, std::uint8_t> bits = {{"broadcast", 0x01},
                                                           {"read", 0x02},
                                                           {"write-without-response", 0x04},
                                                           {"write", 0x08},
                                                           {"notify", 0x10},
                                                           {"indicate", 0x20},
                                                           {"authenticated-signed-writes", 0x40},
                                                           {"extended-properties", 0x80}};
  std::uint8_t out = 0;
  for (const auto& flag : flags) {
    // Flags not in the table add nothing; {"read", "notify"} gives 0x02 | 0x10 = 0x12.
    if (auto it = bits.find(flag); it != bits.end()) out |= it->second;
  }
  return out;
}

}  // namespace

std::string device_of(const std::string& path) {
  const auto dev = path.find("/dev_");
  if (dev == std::string::npos) return {};
  // Searching from dev + 1 finds the slash after the device segment:
  // "/org/bluez/hci0/dev_AA_BB/service000a" gives "/org/bluez/hci0/dev_AA_BB", and a path that
  // ends at the device is returned whole.
  const auto end = path.find('/', dev + 1);
  return end == std::string::npos ? path : path.substr(0, end);
}

BleAdvertisement advertisement_of(const Properties& props) {
  BleAdvertisement adv;
  adv.address = parse_address(get<std::string>(props, "Address").value_or(""));
  adv.local_name = get<std::string>(props, "Name");
  adv.rssi = get<std::int16_t>(props, "RSSI");
  return adv;
}

std::vector<BleService> services_of(const ManagedObjects& objects, const std::string& peripheral,
                                    std::map<std::string, std::string>& uuids) {
  std::vector<BleService> out;
  std::map<std::string, std::size_t> index;  // service path -> entry of out
  // First pass: take the services whose Device property is this peripheral, and remember where
  // each landed in out so the second pass can attach characteristics by their Service path.
  for (const auto& [path, interfaces] : objects) {
    const auto service = interfaces.find(kService);
    if (service == interfaces.end()) continue;
    if (get<sdbus::ObjectPath>(service->second, "Device").value_or(sdbus::ObjectPath()) !=
        peripheral) {
      continue;
    }
    index[path] = out.size();
    out.push_back({lower(get<std::string>(service->second, "UUID").value_or("")), {}});
  }
  for (const auto& [path, interfaces] : objects) {
    const auto c = interfaces.find(kCharacteristic);
    if (c == interfaces.end()) continue;
    const auto owner =
        index.find(get<sdbus::ObjectPath>(c->second, "Service").value_or(sdbus::ObjectPath()));
    if (owner == index.end()) continue;
    BleCharacteristic characteristic{
        lower(get<std::string>(c->second, "UUID").value_or("")),
        property_bits(
            get<std::vector<std::string>>(c->second, "Flags").value_or(std::vector<std::string>{})),
        path};
    // Entries are added or overwritten here but never removed, so the map keeps the paths from
    // earlier listings.
    uuids[path] = characteristic.uuid;
    out[owner->second].characteristics.push_back(std::move(characteristic));
  }
  return out;
}

BleAddress address_of_path(const std::string& path) {
  const std::string device = device_of(path);
  const auto dev = device.rfind("dev_");
  return dev == std::string::npos ? BleAddress{} : parse_address(device.substr(dev + 4));
}

void BluezSignals::end_streams(const std::string& device) {
  std::vector<std::shared_ptr<BleNotificationQueue>> ended;
  {
    std::lock_guard lock(mutex);
    // An empty device matches every entry, so all streams end; expired weak pointers are dropped
    // along with their entry.
    for (auto it = streams.begin(); it != streams.end();) {
      if (!device.empty() && it->first != device) {
        ++it;
        continue;
      }
      for (auto& weak : it->second) {
        if (auto s = weak.lock()) ended.push_back(s);
      }
      it = streams.erase(it);
    }
  }
  // The queues are closed after the mutex is released, so closing never runs under the signals'
  // lock.
  for (auto& s : ended) s->close();
}

void BluezSignals::properties_changed(const std::string& path, const std::string& interface,
                                      const Properties& changed) {
  if (interface == kDevice) {
    {
      std::lock_guard lock(mutex);
      seen.insert(path);
    }
    // Only an explicit Connected = false ends the device's streams; a change without that property
    // leaves them open.
    if (auto connected = get<bool>(changed, "Connected"); connected && !*connected) {
      end_streams(path);
    }
  } else if (interface == kCharacteristic) {
    auto value = get<std::vector<std::uint8_t>>(changed, "Value");
    if (!value) return;
    std::vector<std::shared_ptr<BleNotificationQueue>> targets;
    {
      std::lock_guard lock(mutex);
      // Values are routed by the device part of the characteristic's path, so every open stream of
      // that device receives every characteristic's values.
      if (auto it = streams.find(device_of(path)); it != streams.end()) {
        for (auto& weak : it->second) {
          if (auto s = weak.lock()) targets.push_back(s);
        }
      }
    }
    // The UUIDs are known from the service listing that precedes every subscription.
    std::string uuid;
    {
      std::lock_guard lock(mutex);
      const auto known = uuids.find(path);
      // A characteristic not recorded by services_of is labelled with its object path instead of a
      // UUID.
      uuid = known == uuids.end() ? path : known->second;
    }
    for (auto& s : targets) s->push({uuid, *value});
  }
}

}  // namespace kuvra::device::ble
