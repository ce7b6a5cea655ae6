// The system clocks are shared by threads the program does not join: a scan its watchdog gave
// up on, a Bluetooth runtime task, a library's reader. Such a thread can still ask the time while
// the process ends, after every static object has been destroyed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "device/ble/ble_central.hpp"
#include "device/link_clock.hpp"
#include "device/miro/miro_clock.hpp"
#include "main/core_clock.hpp"

namespace {

void ask_every_clock() {
  (void)kuvra::app::system_core_clock().now();
  (void)kuvra::device::system_link_clock().now();
  (void)kuvra::device::system_miro_clock().now();
  (void)kuvra::device::ble::system_ble_clock().now();
}

TEST(SystemClocks, OutliveTheStaticObjectsAtTheProcessEnd) {
  // A child of its own: the clocks must first be reached after the handler is registered, so
  // that the handler runs after anything that ends with the static objects.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(ask_every_clock);
        ask_every_clock();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
