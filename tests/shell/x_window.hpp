#pragma once
// The program's window as the window system shows it: found by its process and title, its
// properties read, and closed as a window manager closes it. Include after GoogleTest (Xlib's
// macros clash with its names).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kuvra::x_window {

// The first `n` values of a CARDINAL property (Xlib hands 32-bit values back as longs).
inline std::vector<unsigned long> cardinals(Display* d, Window w, const char* name, long n) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, n, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) != Success ||
      !data) {
    return {};
  }
  const auto* values = reinterpret_cast<unsigned long*>(data);
  std::vector<unsigned long> out(values, values + count);
  XFree(data);
  return out;
}

inline std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name) {
  auto values = cardinals(d, w, name, 1);
  return values.empty() ? std::nullopt : std::optional(values.front());
}

inline std::string utf8_title(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return {};
  }
  std::string title(reinterpret_cast<char*>(data), count);
  XFree(data);
  return title;
}

// A window listed by XQueryTree can be gone by the time its properties are read (the web view makes
// and drops windows of its own while it starts). Xlib's default handler would end the test process
// there and leave the program running: the failed call answers its error instead.
inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The program's mapped top-level window with the given title.
inline std::optional<Window> find_window(Display* d, pid_t pid, const std::string& title) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return {};
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (cardinal_property(d, children[i], "_NET_WM_PID") == static_cast<unsigned long>(pid) &&
        XGetWindowAttributes(d, children[i], &attributes) && attributes.map_state == IsViewable &&
        utf8_title(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
inline void close_window(Display* d, Window window) {
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &close);
  XFlush(d);
}

}  // namespace kuvra::x_window
