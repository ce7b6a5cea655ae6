/* Reads and clicks the screen for scripts/bench-shell.sh, which has no other way into a release
 * build's page (the display comes from DISPLAY).
 *   paint_probe wait RRGGBB[,RRGGBB] MIN_PIXELS LIMIT_MS
 *                                                exits 0 once at least MIN_PIXELS pixels of one of
 *                                                the colours show on the screen, 1 after LIMIT_MS
 *   paint_probe click-below RRGGBB DY             clicks DY pixels below the bottom of the button
 *                                                the colour fills (rows it spans 300 pixels wide
 *                                                or more), at its middle; 1 when there is none
 *   paint_probe wait-no-button RRGGBB LIMIT_MS    exits 0 once no such button shows, 1 after
 * LIMIT_MS */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

struct Area {
  long pixels;
  int left, right, top, bottom;
  int button_rows, button_bottom; /* rows the colour spans 300 pixels wide or more */
};

enum { kButtonWidth = 300 };

/* Every second pixel in both directions: each one seen stands for four. */
static struct Area find_colour(Display* d, unsigned long colour) {
  struct Area a = {0, 1 << 30, -1, 1 << 30, -1, 0, -1};
  const int width = DisplayWidth(d, DefaultScreen(d));
  const int height = DisplayHeight(d, DefaultScreen(d));
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, (unsigned)width, (unsigned)height,
                            AllPlanes, ZPixmap);
  if (!image) return a;
  for (int y = 0; y < height; y += 2) {
    int in_row = 0;
    for (int x = 0; x < width; x += 2) {
      if ((XGetPixel(image, x, y) & 0xffffff) != colour) continue;
      a.pixels += 4;
      in_row += 2;
      if (x < a.left) a.left = x;
      if (x > a.right) a.right = x;
      if (y < a.top) a.top = y;
      if (y > a.bottom) a.bottom = y;
    }
    if (in_row >= kButtonWidth) {
      a.button_rows += 1;
      a.button_bottom = y;
    }
  }
  XDestroyImage(image);
  return a;
}

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  if (argc == 5 && strcmp(argv[1], "wait") == 0) {
    char* rest = NULL;
    const unsigned long first = strtoul(argv[2], &rest, 16);
    const unsigned long second = *rest == ',' ? strtoul(rest + 1, NULL, 16) : first;
    const long wanted = atol(argv[3]);
    const long deadline = now_ms() + atol(argv[4]);
    while (now_ms() < deadline) {
      if (find_colour(d, first).pixels >= wanted) return 0;
      if (second != first && find_colour(d, second).pixels >= wanted) return 0;
      usleep(5000);
    }
    return 1;
  }
  if (argc == 4 && strcmp(argv[1], "click-below") == 0) {
    const struct Area a = find_colour(d, strtoul(argv[2], NULL, 16));
    if (a.button_rows == 0) return 1;
    XTestFakeMotionEvent(d, DefaultScreen(d), (a.left + a.right) / 2,
                         a.button_bottom + atoi(argv[3]), 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 20);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "wait-no-button") == 0) {
    const unsigned long colour = strtoul(argv[2], NULL, 16);
    const long deadline = now_ms() + atol(argv[3]);
    while (now_ms() < deadline) {
      if (find_colour(d, colour).button_rows == 0) return 0;
      usleep(20000);
    }
    return 1;
  }
  fprintf(stderr,
          "usage: %s wait RRGGBB[,RRGGBB] MIN_PIXELS LIMIT_MS | click-below RRGGBB DY |"
          " wait-no-button RRGGBB LIMIT_MS\n",
          argv[0]);
  return 2;
}
