// A process that uses both device libraries as the program does (loaded by path, bound by name)
// and then ends, so a test can look at what the JACK server saw of it once it is gone.
//   library_user SYXPIPE_PATH QS4410_PATH PORT STEPS END
// STEPS: "list" (both list the ports; PORT must be among them), "open" (then both open PORT and
// keep it open) or "open-close" (and close it again). END: "exit" (returns from main) or "_exit"
// (ends at once after one more close of each library, as the program does after its own
// shutdown).
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Library {
  void* handle = nullptr;
  std::string prefix;  // "SX" or "QS"
  std::string open_name;

  template <typename Fn>
  Fn fn(const std::string& name) const {
    return reinterpret_cast<Fn>(dlsym(handle, name.c_str()));
  }
  bool lists(const std::string& port) const {
    std::vector<char> text(8192, 0);
    if (fn<int32_t (*)(char*, uint32_t)>(prefix + "EnumDevices")(text.data(), 8192) != 0) {
      return false;
    }
    return std::string(text.data()).find("] " + port + "\n") != std::string::npos;
  }
  int32_t open(const std::string& port) const {
    return fn<int32_t (*)(const char*)>(open_name)(port.c_str());
  }
  int32_t close() const { return fn<int32_t (*)()>(prefix + "CloseDevice")(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: library_user SYXPIPE QS4410 PORT STEPS END\n");
    return 1;
  }
  const std::string port = argv[3], steps = argv[4], end = argv[5];
  std::vector<Library> libraries{{dlopen(argv[1], RTLD_NOW | RTLD_LOCAL), "SX", "SXOpenDevice"},
                                 {dlopen(argv[2], RTLD_NOW | RTLD_LOCAL), "QS", "QSOpenDevice"}};
  int result = 0;
  for (const Library& library : libraries) {
    if (library.handle == nullptr) return 1;
    library.fn<void (*)(int32_t)>(library.prefix + "SetLogLevel")(0);
    if (!library.lists(port)) result = 2;
  }
  if (result == 0 && steps != "list") {
    for (const Library& library : libraries) {
      if (library.open(port) != 0) result = 3;
    }
    if (result == 0 && steps == "open-close") {
      for (const Library& library : libraries) {
        if (library.close() != 0) result = 4;
      }
    }
  }
  std::fflush(nullptr);
  if (end == "_exit") {
    for (const Library& library : libraries) {
      if (library.close() == 0) library.close();
    }
    _exit(result);
  }
  return result;
}
