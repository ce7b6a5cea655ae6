#include "device/ble/bluez_central.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <thread>

namespace kuvra::device::ble {
namespace {

using Clock = std::chrono::steady_clock;
using Properties = std::map<std::string, sdbus::Variant>;
using Interfaces = std::map<std::string, Properties>;
using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

const std::string kObjectManager = "org.freedesktop.DBus.ObjectManager";
const std::string kProperties = "org.freedesktop.DBus.Properties";
const std::string kAdapter = "org.bluez.Adapter1";
const std::string kDevice = "org.bluez.Device1";
const std::string kService = "org.bluez.GattService1";
const std::string kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr auto kResolvePoll = std::chrono::milliseconds(20);
constexpr auto kDefaultCallLimit = std::chrono::seconds(10);

// The peripheral's object path within a path below it.
std::string device_of(const std::string& path) {
  const auto dev = path.find("/dev_");
  if (dev == std::string::npos) return {};
  const auto end = path.find('/', dev + 1);
  return end == std::string::npos ? path : path.substr(0, end);
}

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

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
    if (auto it = bits.find(flag); it != bits.end()) out |= it->second;
  }
  return out;
}

template <typename T>
std::optional<T> get(const Properties& props, const std::string& name) {
  const auto it = props.find(name);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return std::nullopt;
  return it->second.get<T>();
}

// What the object manager lists of a device: its advertisement.
BleAdvertisement advertisement_of(const Properties& props) {
  BleAdvertisement adv;
  adv.address = parse_address(get<std::string>(props, "Address").value_or(""));
  adv.local_name = get<std::string>(props, "Name");
  adv.rssi = get<std::int16_t>(props, "RSSI");
  return adv;
}

// The services of `peripheral` with their characteristics; records each characteristic's UUID
// by its path in `uuids`.
std::vector<BleService> services_of(const ManagedObjects& objects, const std::string& peripheral,
                                    std::map<std::string, std::string>& uuids) {
  std::vector<BleService> out;
  std::map<std::string, std::size_t> index;  // service path -> entry of out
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
    uuids[path] = characteristic.uuid;
    out[owner->second].characteristics.push_back(std::move(characteristic));
  }
  return out;
}

bool is_timeout(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.NoReply" ||
         e.getName() == "org.freedesktop.DBus.Error.Timeout" ||
         e.getName() == "org.freedesktop.DBus.Error.TimedOut";
}

BleError error_of(const sdbus::Error& e) {
  return BleError{e.getMessage().empty() ? e.getName() : e.getMessage(), is_timeout(e)};
}

}  // namespace

// One bus connection with its event loop. Signal handlers run on the loop's thread and only
// record or queue; every call is made from the caller's thread.
struct BluezCentral::Bus {
  std::string service;
  std::unique_ptr<sdbus::IConnection> connection;
  std::vector<sdbus::Slot> matches;
  std::thread loop;
  std::atomic<bool> broken{false};  // the connection to the bus daemon is gone for good

  std::mutex mutex;
  std::string owner;                         // unique name of the service's owner
  std::set<std::string> seen;                // devices heard from since discovery started
  std::map<std::string, std::string> uuids;  // characteristic path -> UUID
  std::map<std::string, std::vector<std::weak_ptr<BleNotificationQueue>>>
      streams;  // by device path

  ~Bus() {
    end_streams({});
    if (connection) {
      try {
        connection->leaveEventLoop();
      } catch (const sdbus::Error&) {
      }
    }
    if (loop.joinable()) loop.join();
    matches.clear();
  }

  // The loop ends with an error when the bus daemon goes away. Nothing that was connected over
  // this bus can still deliver, and the next use of the central connects afresh.
  void run_loop() {
    try {
      connection->enterEventLoop();
    } catch (const std::exception&) {
      broken = true;
      end_streams({});
    }
  }

  // Streams of `device`, or of every device when empty.
  void end_streams(const std::string& device) {
    std::vector<std::shared_ptr<BleNotificationQueue>> ended;
    {
      std::lock_guard lock(mutex);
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
    for (auto& s : ended) s->close();
  }

  bool from_service(const sdbus::Message& msg) {
    std::lock_guard lock(mutex);
    return msg.getSender() == owner;
  }

  void on_properties_changed(sdbus::Message& msg) {
    if (!from_service(msg)) return;
    std::string interface;
    Properties changed;
    msg >> interface >> changed;
    properties_changed(msg.getPath(), interface, changed);
  }

  // The signal's values as read from the message.
  void properties_changed(const std::string& path, const std::string& interface,
                          const Properties& changed) {
    if (interface == kDevice) {
      {
        std::lock_guard lock(mutex);
        seen.insert(path);
      }
      if (auto connected = get<bool>(changed, "Connected"); connected && !*connected) {
        end_streams(path);
      }
    } else if (interface == kCharacteristic) {
      auto value = get<std::vector<std::uint8_t>>(changed, "Value");
      if (!value) return;
      std::vector<std::shared_ptr<BleNotificationQueue>> targets;
      {
        std::lock_guard lock(mutex);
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
        uuid = known == uuids.end() ? path : known->second;
      }
      for (auto& s : targets) s->push({uuid, *value});
    }
  }

  void on_interfaces_added(sdbus::Message& msg) {
    if (!from_service(msg)) return;
    sdbus::ObjectPath path;
    Interfaces interfaces;
    msg >> path >> interfaces;
    if (!interfaces.contains(kDevice)) return;
    std::lock_guard lock(mutex);
    seen.insert(path);
  }

  void on_interfaces_removed(sdbus::Message& msg) {
    if (!from_service(msg)) return;
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    msg >> path >> interfaces;
    if (std::find(interfaces.begin(), interfaces.end(), kDevice) != interfaces.end()) {
      end_streams(path);
    }
  }

  // BlueZ going away (restarted, or gone with its adapter) ends every connection it held; a
  // stream left open would wait for notifications that can never come.
  void on_owner_changed(sdbus::Message& msg) {
    std::string name, old_owner, new_owner;
    msg >> name >> old_owner >> new_owner;
    if (name != service) return;
    bool lost = false;
    {
      std::lock_guard lock(mutex);
      lost = !owner.empty() && owner != new_owner;
      owner = new_owner;
    }
    if (lost) end_streams({});
  }

  sdbus::MethodReply call(const std::string& path, const std::string& interface,
                          const std::string& method,
                          const std::function<void(sdbus::MethodCall&)>& args,
                          std::chrono::milliseconds limit, const std::string& destination = {}) {
    auto proxy = sdbus::createProxy(*connection, destination.empty() ? service : destination, path);
    auto message = proxy->createMethodCall(interface, method);
    if (args) args(message);
    return proxy->callMethod(message, limit);
  }

  BleResult<ManagedObjects> managed_objects(std::chrono::milliseconds limit) {
    try {
      ManagedObjects objects;
      auto reply = call("/", kObjectManager, "GetManagedObjects", nullptr, limit);
      reply >> objects;
      return objects;
    } catch (const sdbus::Error& e) {
      return std::unexpected(error_of(e));
    }
  }

  BleResult<void> simple(const std::string& path, const std::string& interface,
                         const std::string& method, std::chrono::milliseconds limit,
                         const std::function<void(sdbus::MethodCall&)>& args = nullptr) {
    try {
      call(path, interface, method, args, limit);
      return {};
    } catch (const sdbus::Error& e) {
      return std::unexpected(error_of(e));
    }
  }

  // A call whose answer nobody waits for; a failure to send it changes nothing for the caller.
  void send(const std::string& path, const std::string& interface, const std::string& method) {
    try {
      auto proxy = sdbus::createProxy(*connection, service, path);
      auto message = proxy->createMethodCall(interface, method);
      message.dontExpectReply();
      proxy->callMethod(message);
    } catch (const sdbus::Error&) {
    }
  }

  BleResult<Properties> properties(const std::string& path, const std::string& interface) {
    try {
      Properties props;
      auto reply = call(
          path, kProperties, "GetAll", [&](sdbus::MethodCall& m) { m << interface; },
          kDefaultCallLimit);
      reply >> props;
      return props;
    } catch (const sdbus::Error& e) {
      return std::unexpected(error_of(e));
    }
  }
};

namespace {
// A signal that does not read as expected is dropped: nothing may throw into the event loop.
sdbus::message_handler guarded(BluezCentral::Bus* bus,
                               void (BluezCentral::Bus::*handler)(sdbus::Message&)) {
  return [bus, handler](sdbus::Message& m) {
    try {
      (bus->*handler)(m);
    } catch (const sdbus::Error&) {
    }
  };
}
}  // namespace

BluezCentral::BluezCentral(BluezOptions options) : options_(std::move(options)) {}

BluezCentral::~BluezCentral() = default;

BleResult<std::shared_ptr<BluezCentral::Bus>> BluezCentral::bus() {
  std::lock_guard lock(mutex_);
  if (bus_ && !bus_->broken) return bus_;
  bus_.reset();
  auto bus = std::make_shared<Bus>();
  bus->service = options_.service;
  try {
    bus->connection = options_.bus_address.empty()
                          ? sdbus::createSystemBusConnection()
                          : sdbus::createSessionBusConnectionWithAddress(options_.bus_address);
    Bus* b = bus.get();
    bus->matches.push_back(bus->connection->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path_namespace='/org/bluez'",
        guarded(b, &Bus::on_properties_changed)));
    bus->matches.push_back(bus->connection->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
        guarded(b, &Bus::on_interfaces_added)));
    bus->matches.push_back(bus->connection->addMatch(
        "type='signal',interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
        guarded(b, &Bus::on_interfaces_removed)));
    bus->matches.push_back(bus->connection->addMatch(
        fmt::format(
            "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
            options_.service),
        guarded(b, &Bus::on_owner_changed)));
    bus->loop = std::thread([b] { b->run_loop(); });
  } catch (const sdbus::Error& e) {
    return std::unexpected(BleError{fmt::format("D-Bus: {}", e.getMessage()), false});
  }
  try {
    std::string owner;
    auto reply = bus->call(
        "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        [&](sdbus::MethodCall& m) { m << options_.service; }, kDefaultCallLimit,
        "org.freedesktop.DBus");
    reply >> owner;
    std::lock_guard owner_lock(bus->mutex);
    if (bus->owner.empty()) bus->owner = owner;
  } catch (const sdbus::Error&) {
    // Not running yet: NameOwnerChanged tells when it starts.
  }
  bus_ = bus;
  return bus;
}

// Without an owner the service does not run: the object manager call says so in its own words.
BleResult<std::vector<std::string>> BluezCentral::adapters() {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto objects = (*b)->managed_objects(kDefaultCallLimit);
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> out;
  for (const auto& [path, interfaces] : *objects) {
    if (interfaces.contains(kAdapter)) out.push_back(path);
  }
  return out;
}

BleResult<void> BluezCentral::start_scan(const std::string& adapter) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  {
    std::lock_guard lock((*b)->mutex);
    (*b)->seen.clear();
  }
  auto filtered = (*b)->simple(adapter, kAdapter, "SetDiscoveryFilter", kDefaultCallLimit,
                               [](sdbus::MethodCall& m) {
                                 m << Properties{{"Transport", sdbus::Variant(std::string("le"))}};
                               });
  if (!filtered) return filtered;
  return (*b)->simple(adapter, kAdapter, "StartDiscovery", kDefaultCallLimit);
}

void BluezCentral::stop_scan(const std::string& adapter) {
  if (auto b = bus()) (void)(*b)->simple(adapter, kAdapter, "StopDiscovery", kDefaultCallLimit);
}

// Devices BlueZ remembers from earlier runs stay on its object list; only those heard from in
// this discovery are listed, as on a platform whose scan starts from an empty list.
BleResult<std::vector<std::string>> BluezCentral::peripherals(const std::string& adapter,
                                                              std::optional<Limit> limit) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto objects = (*b)->managed_objects(limit.value_or(kDefaultCallLimit));
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> out;
  std::lock_guard lock((*b)->mutex);
  for (const auto& [path, interfaces] : *objects) {
    const auto device = interfaces.find(kDevice);
    if (device == interfaces.end() || !(*b)->seen.contains(path)) continue;
    if (get<sdbus::ObjectPath>(device->second, "Adapter").value_or(sdbus::ObjectPath()) !=
        adapter) {
      continue;
    }
    out.push_back(path);
  }
  return out;
}

BleResult<std::optional<BleAdvertisement>> BluezCentral::advertisement(
    const std::string& peripheral) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto props = (*b)->properties(peripheral, kDevice);
  if (!props) return std::unexpected(props.error());
  return std::optional<BleAdvertisement>(advertisement_of(*props));
}

BleAddress BluezCentral::address(const std::string& peripheral) {
  const std::string device = device_of(peripheral);
  const auto dev = device.rfind("dev_");
  return dev == std::string::npos ? BleAddress{} : parse_address(device.substr(dev + 4));
}

BleResult<void> BluezCentral::connect(const std::string& peripheral, Limit limit) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  const auto start = Clock::now();
  auto result = (*b)->simple(peripheral, kDevice, "Connect", limit);
  if (!result && (result.error().timed_out || Clock::now() - start >= limit)) {
    // BlueZ would go on trying: the link has given up on this attempt. The attempt's time is
    // spent, so its answer is not waited for.
    (*b)->send(peripheral, kDevice, "Disconnect");
    return ble_timeout(result.error().message);
  }
  return result;
}

void BluezCentral::disconnect(const std::string& peripheral, Limit limit) {
  if (auto b = bus()) (void)(*b)->simple(peripheral, kDevice, "Disconnect", limit);
}

BleResult<void> BluezCentral::discover_services(const std::string& peripheral, Limit limit) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto props = (*b)->properties(peripheral, kDevice);
    if (!props) return std::unexpected(props.error());
    if (get<bool>(*props, "ServicesResolved").value_or(false)) return {};
    if (!get<bool>(*props, "Connected").value_or(false)) return ble_error("device disconnected");
    if (Clock::now() >= deadline) return ble_timeout();
    std::this_thread::sleep_for(kResolvePoll);
  }
}

BleResult<std::vector<BleService>> BluezCentral::services(const std::string& peripheral) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto objects = (*b)->managed_objects(kDefaultCallLimit);
  if (!objects) return std::unexpected(objects.error());
  std::lock_guard lock((*b)->mutex);
  return services_of(*objects, peripheral, (*b)->uuids);
}

BleResult<std::shared_ptr<BleNotificationStream>> BluezCentral::notifications(
    const std::string& peripheral) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto stream = std::make_shared<BleNotificationQueue>();
  std::lock_guard lock((*b)->mutex);
  auto& list = (*b)->streams[peripheral];
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(stream);
  return std::shared_ptr<BleNotificationStream>(stream);
}

BleResult<void> BluezCentral::subscribe(const std::string&, const BleCharacteristic& c,
                                        Limit limit) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  return (*b)->simple(c.handle, kCharacteristic, "StartNotify", limit);
}

BleResult<void> BluezCentral::write(const std::string&, const BleCharacteristic& c,
                                    std::span<const std::uint8_t> bytes, Limit limit) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  // A characteristic that takes no write without response gets a write with response.
  const std::string type =
      (c.properties & BLE_WRITE_WITHOUT_RESPONSE_PROPERTY) ? "command" : "request";
  const std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
  return (*b)->simple(c.handle, kCharacteristic, "WriteValue", limit, [&](sdbus::MethodCall& m) {
    m << value << Properties{{"type", sdbus::Variant(type)}};
  });
}

}  // namespace kuvra::device::ble
