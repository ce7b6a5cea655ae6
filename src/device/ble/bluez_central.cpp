/*
 * Implements the central over D-Bus against the BlueZ service named in the options. bus() builds
 * one bus connection on demand, registers signal matches and runs the connection's event loop on
 * its own thread, and builds a fresh one once that loop reports the bus gone. Signal handlers
 * record the service's owner and the device paths added since the last scan start, pass property
 * changes to the base, and end notification streams when a device or the whole service goes away.
 * Every method call is made on the caller's thread, and most go through call_for, so a BleCancel
 * can stop the wait without waiting for BlueZ. A connection runs connect, then discover_services,
 * services, notifications, subscribe, and write in that order.
 */
#include "device/ble/bluez_central.hpp"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <set>
#include <thread>

#include "device/ble/bluez_values.hpp"

namespace kuvra::device::ble {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kObjectManager = "org.freedesktop.DBus.ObjectManager";
const std::string kProperties = "org.freedesktop.DBus.Properties";
// The pause between two reads of ServicesResolved in discover_services.
constexpr auto kResolvePoll = std::chrono::milliseconds(20);
// Used by calls that are given no limit of their own, such as GetAll and GetManagedObjects.
constexpr auto kDefaultCallLimit = std::chrono::seconds(10);

// These three error names count as timeouts. connect then reports ble_timeout and withdraws the
// attempt.
bool is_timeout(const sdbus::Error& e) {
  return e.getName() == "org.freedesktop.DBus.Error.NoReply" ||
         e.getName() == "org.freedesktop.DBus.Error.Timeout" ||
         e.getName() == "org.freedesktop.DBus.Error.TimedOut";
}

BleError error_of(const sdbus::Error& e) {
  // Some errors carry no message text, so the error name stands in for it.
  return BleError{e.getMessage().empty() ? e.getName() : e.getMessage(), is_timeout(e)};
}

}  // namespace

// One bus connection with its event loop. Signal handlers run on the loop's thread and only
// record or queue; every call is made from the caller's thread.
struct BluezCentral::Bus : BluezSignals {
  std::string service;
  std::unique_ptr<sdbus::IConnection> connection;
  // The slots keep the signal handlers registered. They are cleared in the destructor only after
  // the loop thread has joined, so no handler still runs at that point.
  std::vector<sdbus::Slot> matches;
  std::thread loop;
  std::atomic<bool> broken{false};  // the connection to the bus daemon is gone for good
  // Each signal's sender is compared with this name, so signals from any other client on the bus
  // are ignored.
  std::string owner;                // unique name of the service's owner, under `mutex`

  // Streams are ended first so their readers wake. The loop is then left and joined before the
  // matches are dropped.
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
      // Once this is set, the next bus() call builds a new connection instead of returning this
      // one.
      broken = true;
      end_streams({});
    }
  }

  bool from_service(const sdbus::Message& msg) {
    std::lock_guard lock(mutex);
    return msg.getSender() == owner;
  }

  // The interface name is read before the changed map because that is the order the
  // PropertiesChanged signal carries them in.
  void on_properties_changed(sdbus::Message& msg) {
    if (!from_service(msg)) return;
    std::string interface;
    Properties changed;
    msg >> interface >> changed;
    properties_changed(msg.getPath(), interface, changed);
  }

  void on_interfaces_added(sdbus::Message& msg) {
    if (!from_service(msg)) return;
    sdbus::ObjectPath path;
    Interfaces interfaces;
    msg >> path >> interfaces;
    // Only paths that gain a Device interface are recorded, and peripherals() lists nothing
    // outside this set.
    if (!interfaces.contains(kDevice)) return;
    std::lock_guard lock(mutex);
    seen.insert(path);
  }

  void on_interfaces_removed(sdbus::Message& msg) {
    if (!from_service(msg)) return;
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    msg >> path >> interfaces;
    // Only the Device interface going away ends that path's streams. The removal of other
    // interfaces does not.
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
      // A loss means an owner was already known and the new owner differs. Owner ":1.5" to "" (the
      // service exited) or to ":1.9" (restarted) ends every stream. Owner "" to ":1.5" (first
      // start) only records the owner.
      lost = !owner.empty() && owner != new_owner;
      owner = new_owner;
    }
    if (lost) end_streams({});
  }

  // A blocking call with no cancel. It is used only for GetNameOwner, with an explicit destination
  // of the bus daemon itself.
  sdbus::MethodReply call(const std::string& path, const std::string& interface,
                          const std::string& method,
                          const std::function<void(sdbus::MethodCall&)>& args,
                          std::chrono::milliseconds limit, const std::string& destination = {}) {
    auto proxy = sdbus::createProxy(*connection, destination.empty() ? service : destination, path);
    auto message = proxy->createMethodCall(interface, method);
    if (args) args(message);
    return proxy->callMethod(message, limit);
  }

  // A call whose answer the caller stops waiting for once `cancel` is cancelled (or its limit has
  // passed): the answer, when it comes, goes to a place nobody reads any more.
  BleResult<sdbus::MethodReply> call_for(const std::string& path, const std::string& interface,
                                         const std::string& method,
                                         const std::function<void(sdbus::MethodCall&)>& args,
                                         std::chrono::milliseconds limit, const BleCancel& cancel) {
    // The callback can run after call_for has returned. Holding the answer through a shared_ptr
    // keeps it alive for that late write.
    struct Answer {
      bool done = false;
      std::optional<sdbus::MethodReply> reply;
      std::optional<sdbus::Error> error;
    };
    auto answer = std::make_shared<Answer>();
    std::unique_ptr<sdbus::IProxy> proxy;
    try {
      proxy = sdbus::createProxy(*connection, service, path);
      auto message = proxy->createMethodCall(interface, method);
      if (args) args(message);
      proxy->callMethod(
          message,
          [answer, cancel](sdbus::MethodReply& reply, const sdbus::Error* error) {
            // The fields are written inside the same token's notify whose wait_until reads done
            // below.
            cancel.notify([&] {
              if (error) {
                answer->error = *error;
              } else {
                answer->reply = reply;
              }
              answer->done = true;
            });
          },
          limit);
    } catch (const sdbus::Error& e) {
      return std::unexpected(error_of(e));
    }
    // If the wait ends without an answer, a cancel is reported as "cancelled" and anything else as
    // a timeout. The pending reply is then left to the callback alone.
    if (!cancel.wait_until(Clock::now() + limit, [&] { return answer->done; })) {
      if (cancel.cancelled()) return ble_error("cancelled");
      return ble_timeout();
    }
    if (answer->error) return std::unexpected(error_of(*answer->error));
    return std::move(*answer->reply);
  }

  BleResult<ManagedObjects> managed_objects(std::chrono::milliseconds limit,
                                            const BleCancel& cancel) {
    // One GetManagedObjects on "/" returns every object BlueZ holds, with all its interfaces and
    // properties.
    auto reply = call_for("/", kObjectManager, "GetManagedObjects", nullptr, limit, cancel);
    if (!reply) return std::unexpected(reply.error());
    try {
      ManagedObjects objects;
      *reply >> objects;
      return objects;
    } catch (const sdbus::Error& e) {
      return std::unexpected(error_of(e));
    }
  }

  // Used for calls whose reply carries nothing the caller needs. Only success or the error is
  // kept.
  BleResult<void> simple(const std::string& path, const std::string& interface,
                         const std::string& method, std::chrono::milliseconds limit,
                         const BleCancel& cancel,
                         const std::function<void(sdbus::MethodCall&)>& args = nullptr) {
    auto reply = call_for(path, interface, method, args, limit, cancel);
    if (!reply) return std::unexpected(reply.error());
    return {};
  }

  // For the calls nobody cancels: a background disconnect, an adapter's stop.
  BleResult<void> simple(const std::string& path, const std::string& interface,
                         const std::string& method, std::chrono::milliseconds limit) {
    return simple(path, interface, method, limit, BleCancel());
  }

  // A call whose answer nobody waits for; a failure to send it changes nothing for the caller.
  void send(const std::string& path, const std::string& interface, const std::string& method) {
    try {
      auto proxy = sdbus::createProxy(*connection, service, path);
      auto message = proxy->createMethodCall(interface, method);
      // With no reply expected, callMethod returns once the message is sent. This lets connect
      // withdraw an attempt without spending more time.
      message.dontExpectReply();
      proxy->callMethod(message);
    } catch (const sdbus::Error&) {
    }
  }

  BleResult<Properties> properties(const std::string& path, const std::string& interface,
                                   const BleCancel& cancel) {
    // GetAll is asked for a single interface, with the default limit.
    auto reply = call_for(
        path, kProperties, "GetAll", [&](sdbus::MethodCall& m) { m << interface; },
        kDefaultCallLimit, cancel);
    if (!reply) return std::unexpected(reply.error());
    try {
      Properties props;
      *reply >> props;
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
  // The handler runs on the event loop's thread. A message that fails to unpack throws
  // sdbus::Error, which is swallowed here.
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
  // The lock makes concurrent callers share one connection. A broken bus is dropped and replaced
  // here, not at the moment it breaks.
  std::lock_guard lock(mutex_);
  if (bus_ && !bus_->broken) return bus_;
  bus_.reset();
  auto bus = std::make_shared<Bus>();
  bus->service = options_.service;
  try {
    // An empty address means the system bus. Any other address is opened as a session bus at that
    // address.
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
    // Filtered by arg0 to the service's name, so only that name's owner changes arrive.
    bus->matches.push_back(bus->connection->addMatch(
        fmt::format(
            "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
            options_.service),
        guarded(b, &Bus::on_owner_changed)));
    // The matches are added before the loop starts, so no signal arrives before its handler is
    // registered.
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
    // A NameOwnerChanged handled between addMatch and this reply has already set a newer owner, so
    // the reply only fills in an empty one.
    if (bus->owner.empty()) bus->owner = owner;
  } catch (const sdbus::Error&) {
    // Not running yet: NameOwnerChanged tells when it starts.
  }
  bus_ = bus;
  return bus;
}

// Without an owner the service does not run: the object manager call says so in its own words.
BleResult<std::vector<std::string>> BluezCentral::adapters(const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto objects = (*b)->managed_objects(kDefaultCallLimit, cancel);
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> out;
  for (const auto& [path, interfaces] : *objects) {
    // Every object with an Adapter interface counts, whatever its other interfaces are.
    if (interfaces.contains(kAdapter)) out.push_back(path);
  }
  return out;
}

BleResult<void> BluezCentral::start_scan(const std::string& adapter, const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  {
    // Cleared before discovery starts, so only devices added from now on are listed by
    // peripherals().
    std::lock_guard lock((*b)->mutex);
    (*b)->seen.clear();
  }
  auto filtered = (*b)->simple(adapter, kAdapter, "SetDiscoveryFilter", kDefaultCallLimit, cancel,
                               [](sdbus::MethodCall& m) {
                                 // The filter limits discovery to the LE transport. If the filter
                                 // call fails, StartDiscovery is never sent.
                                 m << Properties{{"Transport", sdbus::Variant(std::string("le"))}};
                               });
  if (!filtered) return filtered;
  return (*b)->simple(adapter, kAdapter, "StartDiscovery", kDefaultCallLimit, cancel);
}

void BluezCentral::stop_scan(const std::string& adapter, const BleCancel& cancel) {
  if (auto b = bus()) {
    (void)(*b)->simple(adapter, kAdapter, "StopDiscovery", kDefaultCallLimit, cancel);
  }
}

// Devices BlueZ remembers from earlier runs stay on its object list; only those heard from in
// this discovery are listed, as on a platform whose scan starts from an empty list.
BleResult<std::vector<std::string>> BluezCentral::peripherals(const std::string& adapter,
                                                              std::optional<Limit> limit,
                                                              const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  // A caller-given limit replaces the default for this one object listing.
  auto objects = (*b)->managed_objects(limit.value_or(kDefaultCallLimit), cancel);
  if (!objects) return std::unexpected(objects.error());
  std::vector<std::string> out;
  std::lock_guard lock((*b)->mutex);
  for (const auto& [path, interfaces] : *objects) {
    const auto device = interfaces.find(kDevice);
    if (device == interfaces.end() || !(*b)->seen.contains(path)) continue;
    // A device whose Adapter property is missing compares an empty path against the adapter and is
    // skipped.
    if (get<sdbus::ObjectPath>(device->second, "Adapter").value_or(sdbus::ObjectPath()) !=
        adapter) {
      continue;
    }
    out.push_back(path);
  }
  return out;
}

BleResult<std::optional<BleAdvertisement>> BluezCentral::advertisement(
    const std::string& peripheral, const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto props = (*b)->properties(peripheral, kDevice, cancel);
  if (!props) return std::unexpected(props.error());
  // As long as the properties can be read, a value is returned. Turning them into an advertisement
  // is left to advertisement_of.
  return std::optional<BleAdvertisement>(advertisement_of(*props));
}

BleAddress BluezCentral::address(const std::string& peripheral) {
  return address_of_path(peripheral);
}

BleResult<void> BluezCentral::connect(const std::string& peripheral, Limit limit,
                                      const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  const auto start = Clock::now();
  // The cancel check comes first. A reset during the Connect call withdraws the attempt even if
  // BlueZ has already reported success.
  auto result = (*b)->simple(peripheral, kDevice, "Connect", limit, cancel);
  if (cancel.cancelled()) {
    // The link no longer wants this device: whatever BlueZ made of the attempt is withdrawn.
    (*b)->send(peripheral, kDevice, "Disconnect");
    // A connect that succeeded but was cancelled is still reported as an error, so the link never
    // keeps a device it no longer wants.
    if (result) return ble_error("cancelled");
    return result;
  }
  // The elapsed-time test also catches errors that carry no timeout name. With a 10 s limit, a
  // plain error at 10.2 s is still reported as a timeout and withdrawn.
  if (!result && (result.error().timed_out || Clock::now() - start >= limit)) {
    // BlueZ would go on trying: the link has given up on this attempt. The attempt's time is
    // spent, so its answer is not waited for.
    (*b)->send(peripheral, kDevice, "Disconnect");
    return ble_timeout(result.error().message);
  }
  return result;
}

void BluezCentral::disconnect(const std::string& peripheral, Limit limit) {
  // Waits up to the limit with a token nobody cancels. The result is discarded, so a failed
  // disconnect is not reported.
  if (auto b = bus()) (void)(*b)->simple(peripheral, kDevice, "Disconnect", limit);
}

BleResult<void> BluezCentral::discover_services(const std::string& peripheral, Limit limit,
                                                const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  const auto deadline = Clock::now() + limit;
  // Each round reads the device's properties once. ServicesResolved is checked before Connected,
  // so a device that resolved and then dropped still counts as resolved.
  for (;;) {
    auto props = (*b)->properties(peripheral, kDevice, cancel);
    if (!props) return std::unexpected(props.error());
    if (get<bool>(*props, "ServicesResolved").value_or(false)) return {};
    if (!get<bool>(*props, "Connected").value_or(false)) return ble_error("device disconnected");
    // The deadline is checked after each read, so the last read can start just before the deadline
    // and finish after it.
    if (Clock::now() >= deadline) return ble_timeout();
    // The pause between two looks ends early for a reset.
    (void)cancel.wait_until(std::min(deadline, Clock::now() + kResolvePoll), [] { return false; });
    if (cancel.cancelled()) return ble_error("cancelled");
  }
}

BleResult<std::vector<BleService>> BluezCentral::services(const std::string& peripheral,
                                                          const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  auto objects = (*b)->managed_objects(kDefaultCallLimit, cancel);
  if (!objects) return std::unexpected(objects.error());
  std::lock_guard lock((*b)->mutex);
  // The lock is held because services_of reads the bus's uuids, which is shared with the signal
  // handlers.
  return services_of(*objects, peripheral, (*b)->uuids);
}

BleResult<std::shared_ptr<BleNotificationStream>> BluezCentral::notifications(
    const std::string& peripheral) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  // The bus keeps only weak entries, keyed by device path, so the queue lives as long as the
  // caller holds it. Expired entries for that path are pruned on each new registration.
  auto stream = std::make_shared<BleNotificationQueue>();
  std::lock_guard lock((*b)->mutex);
  auto& list = (*b)->streams[peripheral];
  std::erase_if(list, [](const auto& w) { return w.expired(); });
  list.push_back(stream);
  return std::shared_ptr<BleNotificationStream>(stream);
}

BleResult<void> BluezCentral::subscribe(const std::string&, const BleCharacteristic& c, Limit limit,
                                        const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  // The peripheral argument goes unused. StartNotify is sent to the characteristic's own object
  // path, which is held in its handle.
  return (*b)->simple(c.handle, kCharacteristic, "StartNotify", limit, cancel);
}

BleResult<void> BluezCentral::write(const std::string&, const BleCharacteristic& c,
                                    std::span<const std::uint8_t> bytes, Limit limit,
                                    const BleCancel& cancel) {
  auto b = bus();
  if (!b) return std::unexpected(b.error());
  // A characteristic that takes no write without response gets a write with response.
  const std::string type =
      (c.properties & BLE_WRITE_WITHOUT_RESPONSE_PROPERTY) ? "command" : "request";
  // The span is copied into a vector because the marshalling operator takes a vector of bytes.
  const std::vector<std::uint8_t> value(bytes.begin(), bytes.end());
  return (*b)->simple(c.handle, kCharacteristic, "WriteValue", limit, cancel,
                      [&](sdbus::MethodCall& m) {
                        m << value << Properties{{"type", sdbus::Variant(type)}};
                      });
}

}  // namespace kuvra::device::ble
