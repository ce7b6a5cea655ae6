// GBK text into UTF-8 buffers of every small size and the record sizes: the NUL always fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "miro_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (size_t capacity : {0u, 1u, 3u, 4u, 5u, 32u, 64u}) {
    char out[72];
    std::memset(out, 'X', sizeof out);
    protocol::decode_gbk(data, size, out, capacity);
    if (capacity > 0 && std::memchr(out, '\0', capacity) == nullptr) std::abort();
    if (out[capacity] != 'X') std::abort();
  }
  return 0;
}
