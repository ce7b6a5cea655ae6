// libsyxpipe's tunnel: opens the port pair and hands every decoded payload to the host callback.
#pragma once

#include "port_device.hpp"

namespace syxpipe {

using SyxDevice = midi_device::PortDevice;

}  // namespace syxpipe
