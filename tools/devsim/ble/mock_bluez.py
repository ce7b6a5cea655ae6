#!/usr/bin/python3
"""A stand-in for the BlueZ daemon on a private D-Bus bus, with one simulated ULVO power bank.

Serves org.bluez's object manager, one adapter (hci0), devices and, once connected, the ULVO GATT
service (fff0 with the notifying fff1 and fff2 and the write characteristic fff4). The simulated
device answers the opening request by pushing realtime, information and alarm records through
its notifications, in the framings a real device uses (with and without prefixes and trailers,
split across notifications), answers the device-information request with its identity records
and takes the time-sync request as its clock.

Usage: mock_bluez.py --address BUS_ADDRESS [--name org.bluez] [--no-adapter] [--interval-ms 500]
Prints READY on standard output once it owns its bus name.

Control interface org.kuvra.MockBle1 at /org/kuvra/mock (for tests and demos):
  Writes() -> as          every write to fff4 so far: "HEX:type" with the write type option
  DeviceTime() -> t       the last time set by a time-sync request, 0 when none
  Filter() -> s           the Transport of the last discovery filter
  Calls() -> as           the Connect and Disconnect calls of devices so far
  SetConnectMode(s)       "ok", "fail" (an error reply) or "hang" (no reply at all)
  SetDisconnectMode(s)    "ok" or "hang" (the device disconnects, the call is never answered)
  SetDiscoveryMode(s)     "ok" or "hang": StartDiscovery is never answered (nothing advertises)
  SetResolveMode(s)       "ok" or "hang": after a Connect the services never resolve
  SetNotifyMode(s)        "ok" or "hang": StartNotify is never answered
  Held() -> as            the calls left unanswered so far ("Connect", "StartDiscovery",
                          "StartNotify"), and "Resolve" for a connection whose services never
                          resolve, in order
  SetObjectsMode(s)       "ok" or "fail": GetManagedObjects answers with an error, as a stack
                          that cannot answer in time
  Drop()                  the device drops its connection
  Remove()                the device object is removed (without a Connected change first)
  Push(s char, s hex)     one notification of the given characteristic ("fff1" or "fff2")
"""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
SERVICE = "org.bluez.GattService1"
CHAR = "org.bluez.GattCharacteristic1"
CONTROL = "org.kuvra.MockBle1"
ADAPTER_PATH = "/org/bluez/hci0"


def uuid16(short):
    return "0000%s-0000-1000-8000-00805f9b34fb" % short


def framed(record):
    """A record with its two-byte sum trailer."""
    total = sum(record) & 0xFFFF
    return bytes(record) + bytes([total & 0xFF, total >> 8])


def record(kind, value):
    return bytes([kind, len(value)]) + bytes(value)


def text(kind, value):
    return record(kind, value.encode("utf-8"))


# One push cycle: each entry is one notification (characteristic, bytes).
def realtime_cycle():
    # Input ports: USB-C at 5.00 V / 1000 mA, Lightning (5 V only) at 5.00 V / 500 mA.
    ports = record(0x03, [2, 1, 0x88, 0x13, 0xE8, 0x03, 2, 0x88, 0x13, 0xF4, 0x01])
    return [
        ("fff1", framed(record(0x01, [2, 0x74, 0x0E, 0x80, 0x0E]))),  # cells, trailer
        ("fff1", bytes([0xA0, 0x55]) + framed(record(0x07, [80]))),  # soc: prefix and trailer
        ("fff1", ports[:6]),  # input ports split across two notifications
        ("fff1", ports[6:]),
        ("fff2", record(0x05, [0xE8, 0x03, 0, 0]) + record(0x06, [0x10, 0x27, 0, 0])),  # no trailers
        ("fff2", record(0x02, [2, 0xFA, 0x00, 0x04, 0x01])),  # temperatures 25.0 and 26.0
        ("fff1", framed(record(0x08, [99])) + framed(record(0x90, []))),  # soh, end of cycle
    ]


def info_records():
    nested = record(0x01, b"PB-01") + record(0x03, [0x10, 0x27, 0, 0])
    return [
        ("fff1", framed(text(0x21, "ULVO"))),
        ("fff1", record(0x20, nested)),
        ("fff1", framed(text(0x23, "SN123456")) + framed(record(0x24, [0x25, 0x01, 0x15]))),
        ("fff1", framed(record(0x41, [3, 1, 0, 0]))),
    ]


# Dated 2025-02-01, after the production date above (2025-01-15).
ALARMS = [
    ("fff2", record(0x61, [5, 2, 0xF6, 0xFF, 0x00, 0x64, 0x9D, 0x67, 1])),
    ("fff2", framed(record(0x60, [2, 1, 0x86, 0x0B, 0x01, 0x64, 0x9D, 0x67, 0]))),  # 2950 mV
]


class PropertyObject(dbus.service.Object):
    """An object with org.freedesktop.DBus.Properties over per-interface dicts."""

    def __init__(self, bus, path, interfaces):
        self.path = path
        self.props = interfaces
        super().__init__(bus, path)

    def set(self, interface, name, value):
        self.props[interface][name] = value
        self.PropertiesChanged(interface, {name: value}, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        try:
            return self.props[interface][name]
        except KeyError:
            raise dbus.exceptions.DBusException("No such property", name="org.freedesktop.DBus.Error.InvalidArgs")

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface not in self.props:
            raise dbus.exceptions.DBusException("No such interface", name="org.freedesktop.DBus.Error.InvalidArgs")
        return dbus.Dictionary(self.props[interface], signature="sv")

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Characteristic(PropertyObject):
    def __init__(self, bus, daemon, path, service_path, short, flags):
        self.daemon = daemon
        self.short = short
        super().__init__(bus, path, {CHAR: {
            "UUID": uuid16(short), "Service": dbus.ObjectPath(service_path),
            "Flags": dbus.Array(flags, signature="s"), "Notifying": False,
            "Value": dbus.Array([], signature="y")}})

    @dbus.service.method(CHAR, in_signature="", out_signature="", async_callbacks=("reply", "error"))
    def StartNotify(self, reply, error):
        if self.daemon.notify_mode == "hang":
            self.daemon.held.append("StartNotify")
            return
        self.set(CHAR, "Notifying", True)
        reply()

    @dbus.service.method(CHAR, in_signature="", out_signature="")
    def StopNotify(self):
        self.set(CHAR, "Notifying", False)

    @dbus.service.method(CHAR, in_signature="aya{sv}", out_signature="")
    def WriteValue(self, value, options):
        self.daemon.on_write(bytes(value), str(options.get("type", "request")))

    def notify(self, data):
        if self.props[CHAR]["Notifying"]:
            self.set(CHAR, "Value", dbus.Array(list(data), signature="y"))


class Device(PropertyObject):
    def __init__(self, bus, daemon, address, name, rssi):
        self.daemon = daemon
        path = ADAPTER_PATH + "/dev_" + address.replace(":", "_")
        props = {"Address": address, "Adapter": dbus.ObjectPath(ADAPTER_PATH),
                 "Connected": False, "ServicesResolved": False, "Paired": False}
        if name:
            props["Name"] = name
        if rssi is not None:
            props["RSSI"] = dbus.Int16(rssi)
        super().__init__(bus, path, {DEVICE: props})

    @dbus.service.method(DEVICE, in_signature="", out_signature="", async_callbacks=("reply", "error"))
    def Connect(self, reply, error):
        self.daemon.calls.append("Connect")
        if self.daemon.connect_mode == "hang":
            self.daemon.held.append("Connect")
            return  # never answers, like a stack waiting for a device that went away
        if self.daemon.connect_mode == "fail" or self.props[DEVICE].get("Name") != self.daemon.ulvo_name:
            error(dbus.exceptions.DBusException("Page Timeout", name="org.bluez.Error.Failed"))
            return
        self.set(DEVICE, "Connected", True)
        self.daemon.add_gatt(self)
        if self.daemon.resolve_mode == "hang":
            self.daemon.held.append("Resolve")
        else:
            # Services resolve a moment after the connection, as on a real stack.
            GLib.timeout_add(100, self.resolve)
        reply()

    def resolve(self):
        if self.props[DEVICE]["Connected"]:
            self.set(DEVICE, "ServicesResolved", True)
        return False

    @dbus.service.method(DEVICE, in_signature="", out_signature="", async_callbacks=("reply", "error"))
    def Disconnect(self, reply, error):
        self.daemon.calls.append("Disconnect")
        self.daemon.drop(self)
        if self.daemon.disconnect_mode != "hang":
            reply()


class Root(dbus.service.Object):
    def __init__(self, bus, daemon):
        self.daemon = daemon
        super().__init__(bus, "/")

    @dbus.service.method(OM, in_signature="", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        if self.daemon.objects_mode == "fail":
            raise dbus.exceptions.DBusException("Operation timed out", name="org.freedesktop.DBus.Error.NoReply")
        return {dbus.ObjectPath(o.path): o.props for o in self.daemon.objects()}

    @dbus.service.signal(OM, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OM, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropertyObject):
    def __init__(self, bus, daemon):
        self.daemon = daemon
        super().__init__(bus, ADAPTER_PATH, {ADAPTER: {
            "Address": "00:1A:7D:DA:71:13", "Powered": True, "Discovering": False}})

    @dbus.service.method(ADAPTER, in_signature="a{sv}", out_signature="")
    def SetDiscoveryFilter(self, filters):
        self.daemon.filter = str(filters.get("Transport", ""))

    @dbus.service.method(ADAPTER, in_signature="", out_signature="", async_callbacks=("reply", "error"))
    def StartDiscovery(self, reply, error):
        if self.daemon.discovery_mode == "hang":
            self.daemon.held.append("StartDiscovery")
            return
        self.set(ADAPTER, "Discovering", True)
        self.daemon.start_advertising()
        reply()

    @dbus.service.method(ADAPTER, in_signature="", out_signature="")
    def StopDiscovery(self):
        if not self.props[ADAPTER]["Discovering"]:
            raise dbus.exceptions.DBusException("No discovery started", name="org.bluez.Error.Failed")
        self.set(ADAPTER, "Discovering", False)
        self.daemon.stop_advertising()


class Control(dbus.service.Object):
    def __init__(self, bus, daemon):
        self.daemon = daemon
        super().__init__(bus, "/org/kuvra/mock")

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Writes(self):
        return dbus.Array(self.daemon.writes, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="t")
    def DeviceTime(self):
        return dbus.UInt64(self.daemon.device_time)

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Filter(self):
        return self.daemon.filter

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Calls(self):
        return dbus.Array(self.daemon.calls, signature="s")

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetConnectMode(self, mode):
        self.daemon.connect_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetDisconnectMode(self, mode):
        self.daemon.disconnect_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetObjectsMode(self, mode):
        self.daemon.objects_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetDiscoveryMode(self, mode):
        self.daemon.discovery_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetResolveMode(self, mode):
        self.daemon.resolve_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="s", out_signature="")
    def SetNotifyMode(self, mode):
        self.daemon.notify_mode = str(mode)

    @dbus.service.method(CONTROL, in_signature="", out_signature="as")
    def Held(self):
        return dbus.Array(self.daemon.held, signature="s")

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Drop(self):
        self.daemon.drop(self.daemon.ulvo)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def Remove(self):
        self.daemon.remove_ulvo()

    @dbus.service.method(CONTROL, in_signature="ss", out_signature="")
    def Push(self, char, data):
        self.daemon.notify(str(char), bytes.fromhex(str(data)))


class Daemon:
    def __init__(self, bus, args):
        self.bus = bus
        self.interval = args.interval_ms
        self.ulvo_name = "ULVO-SIM"
        self.writes = []
        self.calls = []
        self.connect_mode = "ok"
        self.disconnect_mode = "ok"
        self.objects_mode = "ok"
        self.discovery_mode = "ok"
        self.resolve_mode = "ok"
        self.notify_mode = "ok"
        self.held = []
        self.device_time = 0
        self.filter = ""
        self.gatt = []
        self.pushing = None
        self.advertising = None
        self.root = Root(bus, self)
        self.control = Control(bus, self)
        self.adapter = None if args.no_adapter else Adapter(bus, self)
        # Remembered by BlueZ from an earlier run, not advertising now.
        self.cached = Device(bus, self, "11:22:33:44:55:66", "ULVO-OLD", None) if self.adapter else None
        self.ulvo = None
        self.other = None

    def objects(self):
        found = [self.adapter, self.cached, self.ulvo, self.other] + self.gatt
        return [o for o in found if o is not None]

    def start_advertising(self):
        if self.ulvo is None:
            self.ulvo = Device(self.bus, self, "AA:BB:CC:DD:EE:01", self.ulvo_name, -60)
            self.other = Device(self.bus, self, "AA:BB:CC:DD:EE:02", "Speaker", -70)
            for device in (self.ulvo, self.other):
                self.root.InterfacesAdded(device.path, device.props)
        if self.advertising is None:
            self.advertising = GLib.timeout_add(150, self.advertise)

    def stop_advertising(self):
        if self.advertising is not None:
            GLib.source_remove(self.advertising)
            self.advertising = None

    def advertise(self):
        for device in (d for d in (self.ulvo, self.other) if d is not None):
            rssi = device.props[DEVICE]["RSSI"]
            device.set(DEVICE, "RSSI", dbus.Int16(-60 if rssi != -60 else -61) if device is self.ulvo else rssi)
        return True

    def add_gatt(self, device):
        base = device.path + "/service0010"
        service = PropertyObject(self.bus, base, {SERVICE: {
            "UUID": uuid16("fff0"), "Device": dbus.ObjectPath(device.path), "Primary": True}})
        self.gatt = [service,
                     Characteristic(self.bus, self, base + "/char0011", base, "fff1", ["read", "notify"]),
                     Characteristic(self.bus, self, base + "/char0014", base, "fff2", ["notify"]),
                     Characteristic(self.bus, self, base + "/char0017", base, "fff4",
                                    ["write-without-response", "write"])]
        for o in self.gatt:
            self.root.InterfacesAdded(o.path, o.props)

    def drop(self, device):
        if device is None or not device.props[DEVICE]["Connected"]:
            return
        if self.pushing is not None:
            GLib.source_remove(self.pushing)
            self.pushing = None
        device.set(DEVICE, "ServicesResolved", False)
        device.set(DEVICE, "Connected", False)
        for o in reversed(self.gatt):
            self.root.InterfacesRemoved(o.path, list(o.props.keys()))
            o.remove_from_connection()
        self.gatt = []

    def remove_ulvo(self):
        """The device object goes away at once, without a Connected change first."""
        if self.pushing is not None:
            GLib.source_remove(self.pushing)
            self.pushing = None
        for o in list(reversed(self.gatt)) + [self.ulvo]:
            self.root.InterfacesRemoved(o.path, list(o.props.keys()))
            o.remove_from_connection()
        self.gatt = []
        self.ulvo = None

    def notify(self, short, data):
        for o in self.gatt:
            if isinstance(o, Characteristic) and o.short == short:
                o.notify(data)

    def send(self, notifications):
        for short, data in notifications:
            self.notify(short, data)

    def on_write(self, data, kind):
        self.writes.append(data.hex().upper() + ":" + kind)
        if data[:3] == bytes([0x80, 0x01, 0x02]):
            self.send(realtime_cycle())
            self.send(ALARMS)
            if self.pushing is None:
                self.pushing = GLib.timeout_add(self.interval, self.push_cycle)
        elif data[:3] == bytes([0x80, 0x01, 0x04]):
            self.send(info_records())
        elif data[:2] == bytes([0x91, 0x04]) and len(data) >= 6:
            self.device_time = int.from_bytes(data[2:6], "little")

    def push_cycle(self):
        self.send(realtime_cycle())
        return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", required=True, help="D-Bus address of the bus to serve on")
    parser.add_argument("--name", default="org.bluez", help="bus name to own")
    parser.add_argument("--no-adapter", action="store_true", help="serve no adapter at all")
    parser.add_argument("--interval-ms", type=int, default=500, help="pause between push cycles")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    daemon = Daemon(bus, args)
    name = dbus.service.BusName(args.name, bus, do_not_queue=True)
    sys.stdout.write("READY\n")
    sys.stdout.flush()
    loop = GLib.MainLoop()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name, daemon


if __name__ == "__main__":
    sys.exit(main())
