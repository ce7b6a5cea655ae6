#include "shell/shell_config.hpp"

namespace kuvra::shell {

namespace {

// A green battery on a transparent ground, drawn from a 16 x 16 mask.
constexpr const char* kMask[kIconSide] = {
    "................", "......####......", "......####......", "....########....",
    "....#......#....", "....#.gggg.#....", "....#.gggg.#....", "....#.gggg.#....",
    "....#.gggg.#....", "....#.gggg.#....", "....#.gggg.#....", "....#.gggg.#....",
    "....#.gggg.#....", "....#......#....", "....########....", "................",
};

constexpr IconPixels make_icon() {
  IconPixels pixels{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      std::uint8_t* p = &pixels[(y * kIconSide + x) * 4];
      switch (kMask[y][x]) {
        case '#':  // outline, dark slate
          p[0] = 0x33, p[1] = 0x3f, p[2] = 0x4a, p[3] = 0xff;
          break;
        case 'g':  // charge, the page's green
          p[0] = 0x2e, p[1] = 0x8b, p[2] = 0x57, p[3] = 0xff;
          break;
        default:
          break;
      }
    }
  }
  return pixels;
}

constexpr IconPixels kIcon = make_icon();

}  // namespace

const IconPixels& default_window_icon() { return kIcon; }

}  // namespace kuvra::shell
