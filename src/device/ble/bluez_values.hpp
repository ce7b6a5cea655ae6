#pragma once
// What BlueZ hands the central over D-Bus, read into the central's own terms: the object manager's
// objects and their properties, and the signals that report changes of them. Kept apart from the
// bus connection so that the readers can be fed any values without a bus.
#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/ble/ble_central.hpp"

namespace kuvra::device::ble {

using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

inline const std::string kAdapter = "org.bluez.Adapter1";
inline const std::string kDevice = "org.bluez.Device1";
inline const std::string kService = "org.bluez.GattService1";
inline const std::string kCharacteristic = "org.bluez.GattCharacteristic1";

template <typename T>
std::optional<T> get(const Properties& props, const std::string& name) {
  const auto it = props.find(name);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// The peripheral's object path within a path below it; empty when there is none.
std::string device_of(const std::string& path);
// The address in a device's object path ("/org/bluez/hci0/dev_AA_BB_..."); zeros when none.
BleAddress address_of_path(const std::string& path);
// What the object manager lists of a device: its advertisement.
BleAdvertisement advertisement_of(const Properties& props);
// The services of `peripheral` with their characteristics; records each characteristic's UUID
// by its path in `uuids`.
std::vector<BleService> services_of(const ManagedObjects& objects, const std::string& peripheral,
                                    std::map<std::string, std::string>& uuids);

// Where the bus's signals go: the devices heard from, the characteristics' UUIDs and the open
// notification streams. Signal handlers run on the bus's event-loop thread and only record and
// queue here.
struct BluezSignals {
  std::mutex mutex;
  std::set<std::string> seen;                // devices heard from since discovery started
  std::map<std::string, std::string> uuids;  // characteristic path -> UUID
  std::map<std::string, std::vector<std::weak_ptr<BleNotificationQueue>>>
      streams;  // by device path

  // Streams of `device`, or of every device when empty.
  void end_streams(const std::string& device);
  // A PropertiesChanged signal's values as read from the message.
  void properties_changed(const std::string& path, const std::string& interface,
                          const Properties& changed);
};

}  // namespace kuvra::device::ble
