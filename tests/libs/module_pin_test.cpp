// Once a library has used the MIDI system it stays mapped after the loader lets it go: on JACK
// libjack keeps the library's log functions from its first use on, and an open adds the driver's
// callbacks, so neither libjack nor a driver thread may ever run unmapped code. The libraries are loaded
// the program's way, by path, and each case runs in its own process under ctest.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sysex_jack_peer.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

struct Library {
  const char* path;
  const char* prefix;  // "SX" or "QS"
  const char* open_name;
};

const Library kLibraries[] = {{SYXPIPE_PATH, "SX", "SXOpenDevice"},
                              {QS4410_PATH, "QS", "QSOpenDevice"}};

bool mapped(const char* path) { return dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

template <typename Fn>
Fn symbol(void* handle, const std::string& name) {
  return reinterpret_cast<Fn>(dlsym(handle, name.c_str()));
}

TEST(ModulePin, UnusedLibraryIsUnloaded) {
  for (const Library& lib : kLibraries) {
    void* handle = dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    dlclose(handle);
    EXPECT_FALSE(mapped(lib.path)) << lib.path;
  }
}

TEST(ModulePin, UsedLibraryStaysMapped) {
  if (std::getenv("KUVRA_TEST_JACK") == nullptr) {
    GTEST_SKIP() << "KUVRA_TEST_JACK is not set: no JACK server (run scripts/test.sh)";
  }
  miro_sim::SysexJackPeer device("Pin Port", miro_sim::kTunnelOrder, miro_sim::kTunnelId,
                                 [](const Bytes&) { return std::vector<Bytes>{}; });
  for (const Library& lib : kLibraries) {
    const std::string p = lib.prefix;
    void* handle = dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    symbol<void (*)(int32_t)>(handle, p + "SetLogLevel")(0);
    std::vector<char> text(8192);
    ASSERT_EQ(symbol<int32_t (*)(char*, uint32_t)>(handle, p + "EnumDevices")(text.data(), 8192),
              0);
    ASSERT_EQ(symbol<int32_t (*)(const char*)>(handle, lib.open_name)("Pin Port"), 0) << lib.path;
    ASSERT_EQ(symbol<int32_t (*)()>(handle, p + "CloseDevice")(), 0);
    dlclose(handle);
    EXPECT_TRUE(mapped(lib.path)) << lib.path;
  }
}

}  // namespace
