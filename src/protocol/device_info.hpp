#pragma once
#include <vector>

#include "protocol/records.hpp"

namespace kuvra::protocol {

// The labelled rows the page shows for a device, in their fixed order. Every family and link
// fills a DeviceInfo and turns it into rows here.
std::vector<DataItem> device_info_rows(const DeviceInfo& info);

}  // namespace kuvra::protocol
