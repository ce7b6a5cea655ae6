#pragma once
// The Bluetooth link of the device layer behind the core's Bluetooth port.
#include <memory>

#include "device/ble/ble_link.hpp"
#include "main/ble_port.hpp"

namespace kuvra::app {

std::shared_ptr<BlePort> make_ble_link_port(std::unique_ptr<device::ble::BleLink> link);

}  // namespace kuvra::app
