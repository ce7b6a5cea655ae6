/* Waits until the screen shows the search screen's painted scan button: at least MIN_PIXELS
 * pixels of its green (#2e8b57) on the root window. Exits 0 once seen, 1 after LIMIT_MS.
 * Usage: paint_probe MIN_PIXELS LIMIT_MS (the display from DISPLAY). */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MIN_PIXELS LIMIT_MS\n", argv[0]);
    return 2;
  }
  const long wanted = atol(argv[1]);
  const long deadline = now_ms() + atol(argv[2]);
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  const Window root = DefaultRootWindow(d);
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  while (now_ms() < deadline) {
    XImage* image = XGetImage(d, root, 0, 0, (unsigned)width, (unsigned)height, AllPlanes, ZPixmap);
    long seen = 0;
    if (image) {
      for (int y = 0; y < height; y += 2) {
        for (int x = 0; x < width; x += 2) {
          if ((XGetPixel(image, x, y) & 0xffffff) == 0x2e8b57) ++seen;
        }
      }
      XDestroyImage(image);
    }
    if (seen * 4 >= wanted) return 0;
    usleep(5000);
  }
  return 1;
}
