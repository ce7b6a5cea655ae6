/*
 * Loads libqs4410 at run time and binds its twelve exports into a Qs4410Library, then hands out
 * the process-wide gate every call into the library must hold. The loader resolves each name of
 * kExports and a missing export fails the whole load with the loader's error text.
 */
#include "device/miro/qs4410_library.hpp"

#include "device/library_search.hpp"

namespace kuvra::device {
namespace {

// In the order of Qs4410Library's members; all are required.
constexpr const char* kExports[] = {
    "QSEnumDevices",    "QSOpenDevice",     "QSCloseDevice", "QSReadStatus",
    "QSReadDeviceInfo", "QSReadExceptions", "QSSyncTime",    "QSSetManufacturerId",
    "QSBuildReport",    "QSWriteData",      "QSReadData",    "QSParseFrame",
};

}  // namespace

Result<Qs4410Library> load_qs4410_library(const MiroOptions& options) {
  // search_dirs is called for its folders when set; otherwise the loader's default search is used.
  auto loaded = options.search_dirs ? load_device_library(DeviceLibrary::Qs4410,
                                                          options.search_dirs(), kExports, {})
                                    : load_device_library(DeviceLibrary::Qs4410, kExports, {});
  if (!loaded) return fail(loaded.error());
  Qs4410Library library;
  // Each index is that export's position in kExports, so the array and these lines must change
  // together.
  library.enum_devices = loaded->required_fn<QSEnumDevicesFn>(0);
  library.open_device = loaded->required_fn<QSOpenDeviceFn>(1);
  library.close_device = loaded->required_fn<QSCloseDeviceFn>(2);
  library.read_status = loaded->required_fn<QSReadStatusFn>(3);
  library.read_device_info = loaded->required_fn<QSReadDeviceInfoFn>(4);
  library.read_exceptions = loaded->required_fn<QSReadExceptionsFn>(5);
  library.sync_time = loaded->required_fn<QSSyncTimeFn>(6);
  library.set_manufacturer_id = loaded->required_fn<QSSetManufacturerIdFn>(7);
  library.build_report = loaded->required_fn<QSBuildReportFn>(8);
  library.write_data = loaded->required_fn<QSWriteDataFn>(9);
  library.read_data = loaded->required_fn<QSReadDataFn>(10);
  library.parse_frame = loaded->required_fn<QSParseFrameFn>(11);
  // Runs while loaded->library still holds the handle; the next line moves it into the result.
  keep_close_for_end(DeviceLibrary::Qs4410, loaded->library, library.close_device);
  library.handle = std::move(loaded->library);
  return library;
}

Result<GateLease> acquire_qs4410_gate(std::chrono::milliseconds wait) {
  // The gate is looked up by library kind, so every holder of a Qs4410Library shares one gate.
  return library_gate(DeviceLibrary::Qs4410).acquire(wait);
}

}  // namespace kuvra::device
