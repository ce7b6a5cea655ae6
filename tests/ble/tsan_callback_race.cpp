// A data race seeded in a reply handler of ours that sdbus-c++ runs on a bus's event-loop thread,
// as the BlueZ central's handlers run: the handler writes a plain value that the main thread then
// reads with nothing ordering the two. Run under ThreadSanitizer with the project's suppressions
// (tsan_callback_race_test.sh), the race must be reported: a suppression of the library's own
// doings must not hide what our code does under its frames.
// Usage: tsan_callback_race BUS_ADDRESS
#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

constexpr const char* kService = "org.kuvra.RaceCheck";
constexpr const char* kInterface = "org.kuvra.RaceCheck";

int seeded = 0;  // unguarded on purpose
// Relaxed: ThreadSanitizer sees no order through it, as intended.
std::atomic<bool> answered{false};

__attribute__((noinline)) void reply_handler_seeds_a_race() {
  seeded = 1;
  answered.store(true, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s BUS_ADDRESS\n", argv[0]);
    return 2;
  }
  auto server = sdbus::createSessionBusConnectionWithAddress(argv[1]);
  server->requestName(kService);
  auto object = sdbus::createObject(*server, "/race");
  object->registerMethod("Ping").onInterface(kInterface).implementedAs([] {});
  object->finishRegistration();
  server->enterEventLoopAsync();

  // The client's loop on a thread of our own, as the central's bus has it.
  auto client = sdbus::createSessionBusConnectionWithAddress(argv[1]);
  std::thread loop([&] { client->enterEventLoop(); });
  {
    auto proxy = sdbus::createProxy(*client, kService, "/race");
    auto call = proxy->createMethodCall(kInterface, "Ping");
    proxy->callMethod(
        call, [](sdbus::MethodReply&, const sdbus::Error*) { reply_handler_seeds_a_race(); },
        std::chrono::seconds(30));
    for (int i = 0; i < 3000 && !answered.load(std::memory_order_relaxed); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("answered %d, seeded %d\n", answered.load() ? 1 : 0, seeded);
  }
  client->leaveEventLoop();
  loop.join();
  server->leaveEventLoop();
  return 0;
}
