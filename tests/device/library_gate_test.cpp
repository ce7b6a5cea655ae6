#include "device/library_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kuvra::device {
namespace {

using namespace std::chrono_literals;

TEST(LibraryGate, SecondHolderWaitsWithABoundAndFailsWithAMessage) {
  LibraryGate gate("MIDI");
  auto first = gate.acquire(1s);
  ASSERT_TRUE(first);
  auto second = gate.acquire(20ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "MIDI 库正被另一个操作占用，等待 20 ms 后仍未释放");
  first->release();
  EXPECT_TRUE(gate.acquire(0ms));
}

TEST(LibraryGate, ALeaseReleasedOnAnotherThreadLetsTheWaiterIn) {
  LibraryGate gate("CH9347");
  auto lease = gate.acquire();
  ASSERT_TRUE(lease);
  std::atomic<bool> inside{false};
  std::thread waiter([&] {
    auto mine = gate.acquire(10s);
    inside = mine.has_value();
  });
  std::thread releaser([held = std::move(*lease)]() mutable { held.release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(inside);
}

TEST(LibraryGate, EveryLibraryHasItsOwnProcessWideGate) {
  auto midi = library_gate(DeviceLibrary::Syxpipe).acquire(0ms);
  ASSERT_TRUE(midi);
  EXPECT_TRUE(library_gate(DeviceLibrary::Ch9347).acquire(0ms));
  EXPECT_TRUE(library_gate(DeviceLibrary::Qs4410).acquire(0ms));
  EXPECT_FALSE(library_gate(DeviceLibrary::Syxpipe).acquire(0ms));
  EXPECT_EQ(&library_gate(DeviceLibrary::Syxpipe), &library_gate(DeviceLibrary::Syxpipe));
}

}  // namespace
}  // namespace kuvra::device
