/*
 * LibraryGate lets one holder at a time into a device library: acquire waits up to the given time
 * and returns a lease or an error text with the gate's name and the wait. run_when_free runs a
 * callable at once inside a free gate, or queues it to run at the holder's release, in order and
 * ahead of any waiter. library_gate hands out one such gate per DeviceLibrary for the whole
 * process.
 */
#include "device/library_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvra::device {
namespace {

using namespace std::chrono_literals;

TEST(LibraryGate, SecondHolderWaitsWithABoundAndFailsWithAMessage) {
  LibraryGate gate("MIDI");
  auto first = gate.acquire(1s);
  ASSERT_TRUE(first);
  auto second = gate.acquire(20ms);
  ASSERT_FALSE(second);
  // The text carries the gate's name and the 20 ms waited.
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
  // The lease moves into another thread and is released there; the waiter, allowed 10 s, gets in.
  std::thread releaser([held = std::move(*lease)]() mutable { held.release(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(inside);
}

TEST(LibraryGate, ADeferredCloseRunsAtOnceWhenTheGateIsFree) {
  LibraryGate gate("MIRO");
  int closes = 0;
  gate.run_when_free([&] {
    ++closes;
    // While the callable runs the gate is taken, so a zero wait fails.
    EXPECT_FALSE(gate.acquire(0ms)) << "the close runs inside the gate";
  });
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(gate.acquire(0ms)) << "and leaves it free";
}

// The holder runs the deferred closes as it releases, in their order, before a waiter gets in.
TEST(LibraryGate, DeferredClosesRunBeforeTheNextHolder) {
  LibraryGate gate("MIDI");
  auto holder = gate.acquire(0ms);
  ASSERT_TRUE(holder);
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  gate.run_when_free([&] { note("close 1"); });
  gate.run_when_free([&] { note("close 2"); });
  // The flag only shows the waiter has started; the order checked below holds whether or not its
  // acquire is already blocked.
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    if (gate.acquire(10s)) note("next holder");
  });
  while (!waiting) std::this_thread::yield();
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty()) << "nothing runs while the holder keeps the gate";
  }
  holder->release();
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"close 1", "close 2", "next holder"}));
}

TEST(LibraryGate, EveryLibraryHasItsOwnProcessWideGate) {
  auto midi = library_gate(DeviceLibrary::Syxpipe).acquire(0ms);
  ASSERT_TRUE(midi);
  // Gates of other libraries stay free while the MIDI one is held.
  EXPECT_TRUE(library_gate(DeviceLibrary::Ch9347).acquire(0ms));
  EXPECT_TRUE(library_gate(DeviceLibrary::Qs4410).acquire(0ms));
  EXPECT_FALSE(library_gate(DeviceLibrary::Syxpipe).acquire(0ms));
  EXPECT_EQ(&library_gate(DeviceLibrary::Syxpipe), &library_gate(DeviceLibrary::Syxpipe));
}

}  // namespace
}  // namespace kuvra::device
