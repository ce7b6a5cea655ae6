#include <dlfcn.h>

#include <atomic>

#include "midi_backend.hpp"

namespace midi_device {

void pin_this_module() {
  static std::atomic<bool> pinned{false};
  if (pinned.exchange(true)) return;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&pin_this_module), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  // Taking a reference with RTLD_NODELETE keeps this object mapped after every dlclose; the
  // handle itself is deliberately never closed.
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace midi_device
