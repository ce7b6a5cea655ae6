// Once a port has been opened, a library stays mapped after the loader lets it go, so a MIDI
// driver callback can never run unmapped code. The libraries are loaded the program's way.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "qs4410.h"
#include "sysex_jack_peer.hpp"
#include "syxpipe.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Case {
  const char* path;
  const char* open_name;
  const char* close_name;
};

TEST(ModulePin, LibraryStaysMappedOnceAPortOpened) {
  if (std::getenv("KUVRA_TEST_JACK") == nullptr) {
    GTEST_SKIP() << "KUVRA_TEST_JACK is not set: no JACK server (run scripts/test.sh)";
  }
  miro_sim::SysexJackPeer device("Pin Port", miro_sim::kTunnelOrder, miro_sim::kTunnelId,
                                 [](const Bytes&) { return std::vector<Bytes>{}; });
  for (const Case& c : {Case{SYXPIPE_PATH, "SXOpenDevice", "SXCloseDevice"},
                        Case{QS4410_PATH, "QSOpenDevice", "QSCloseDevice"}}) {
    void* handle = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto set_level = reinterpret_cast<void (*)(int32_t)>(
        dlsym(handle, c.path == std::string(SYXPIPE_PATH) ? "SXSetLogLevel" : "QSSetLogLevel"));
    set_level(0);
    auto open = reinterpret_cast<int32_t (*)(const char*)>(dlsym(handle, c.open_name));
    auto close = reinterpret_cast<int32_t (*)()>(dlsym(handle, c.close_name));
    ASSERT_EQ(open("Pin Port"), 0) << c.path;
    ASSERT_EQ(close(), 0);
    dlclose(handle);
    EXPECT_NE(dlopen(c.path, RTLD_NOW | RTLD_NOLOAD), nullptr) << c.path;
  }
}

}  // namespace
