#pragma once
// libqs4410 bound by name at run time: the twelve exports the MIRO link uses.
#include <memory>

#include "common/result.hpp"
#include "device/dynamic_library.hpp"
#include "device/library_gate.hpp"
#include "device/library_search.hpp"
#include "qs4410.h"

namespace kuvra::device {

// The library's SysEx manufacturer id, set before every open and every probe.
inline constexpr std::uint8_t MIRO_MANUFACTURER_ID = 0x7D;
// Result code of QSOpenDevice when this process already holds a port pair.
inline constexpr std::int32_t QS_ALREADY_OPEN = 7;

// The entry points in binding order, then the library handle; destroying it releases one
// reference of the loader.
struct Qs4410Library {
  QSEnumDevicesFn enum_devices = nullptr;
  QSOpenDeviceFn open_device = nullptr;
  QSCloseDeviceFn close_device = nullptr;
  QSReadStatusFn read_status = nullptr;
  QSReadDeviceInfoFn read_device_info = nullptr;
  QSReadExceptionsFn read_exceptions = nullptr;
  QSSyncTimeFn sync_time = nullptr;
  QSSetManufacturerIdFn set_manufacturer_id = nullptr;
  QSBuildReportFn build_report = nullptr;
  QSWriteDataFn write_data = nullptr;
  QSReadDataFn read_data = nullptr;
  QSParseFrameFn parse_frame = nullptr;
  std::shared_ptr<DynamicLibrary> handle;
};

// Where the MIRO link, its listing and its probes look for libqs4410 and how long they wait for
// its gate, as the other links' options carry them.
struct MiroOptions {
  LibraryDirs search_dirs;  // empty: the library's own search
  std::chrono::milliseconds gate_wait = kGateWait;
};

// Searches the library folders (or those of `options`) for libqs4410 and binds every export; the
// text says why not.
Result<Qs4410Library> load_qs4410_library(const MiroOptions& options = {});

// libqs4410 keeps one port pair per process and is not re-entrant: every call into it, from the
// link or from a temporary library of a listing or probe, runs while this gate is held.
Result<GateLease> acquire_qs4410_gate(std::chrono::milliseconds wait = kGateWait);

}  // namespace kuvra::device
