// The whole program under Xvfb: its window read back from the window system, its page loaded from
// memory, the page's first command across the bridge, its search screen painted, a screenshot,
// and a clean exit on close.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool, ...) clash with GoogleTest's names: include it after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x_window.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace kuvra::x_window;
using Clock = std::chrono::steady_clock;

const std::string kTitle = "KUVRA 充电宝智能监测系统 v1.0.0";

// The program as a child process with its standard error read through a pipe.
class Program {
 public:
  explicit Program(const char* path) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid_, path, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Program() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

  bool wait_for_output(const std::string& needle, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(needle) == std::string::npos) {
      if (Clock::now() >= deadline || !read_some(deadline)) return false;
    }
    return true;
  }

  // Reads what the program has written so far, so that its pipe never fills up.
  void drain() {
    while (read_some(Clock::now()) && pending()) {
    }
  }

  std::optional<int> wait_for_exit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        while (read_some(Clock::now() + 100ms)) {
        }
        return exit_code_;
      }
      read_some(Clock::now() + 50ms);
    }
    return std::nullopt;
  }

 private:
  bool pending() const {
    pollfd p{out_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  bool read_some(Clock::time_point deadline) {
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(wait.count(), 0))) <= 0) return true;
    char buffer[4096];
    const ssize_t n = read(out_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

std::string run_and_read(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out.empty() ? "0" : out;
}

TEST(ProgramWindow, OpensCentredServesItsPageAndCrossesTheBridgeBothWays) {
  const char* display_name = std::getenv("KUVRA_TEST_DISPLAY");
  if (!display_name)
    GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
  setenv("DISPLAY", display_name, 1);
  // Without a GPU the web view paints reliably only without accelerated compositing.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  Display* d = XOpenDisplay(display_name);
  ASSERT_NE(d, nullptr) << "cannot open " << display_name;
  XSetErrorHandler(ignore_x_error);

  Program program(KUVRA_MONITOR);
  ASSERT_GT(program.pid(), 0);

  // The page, loaded from memory, starts its first scan through the bridge: the scan lists the
  // MIDI ports (or says why it cannot).
  EXPECT_TRUE(program.wait_for_output("[midi] ", 90s)) << program.output();

  std::optional<Window> window;
  for (auto deadline = Clock::now() + 10s; !window && Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    program.drain();
    window = find_window(d, program.pid(), kTitle);
  }
  ASSERT_TRUE(window) << "no window titled " << kTitle;

  XWindowAttributes attributes;
  ASSERT_TRUE(XGetWindowAttributes(d, *window, &attributes));
  EXPECT_EQ(attributes.width, 460);
  EXPECT_EQ(attributes.height, 900);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, *window, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  const int screen_width = DisplayWidth(d, DefaultScreen(d));
  const int screen_height = DisplayHeight(d, DefaultScreen(d));
  EXPECT_NEAR(x, (screen_width - 460) / 2, 1) << "centred horizontally";
  EXPECT_NEAR(y, (screen_height - 900) / 2, 1) << "centred vertically";

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(d, *window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 400);
  EXPECT_EQ(hints.min_height, 640);
  EXPECT_FALSE((hints.flags & PMaxSize) && hints.max_width == hints.min_width)
      << "the window stays resizable";

  // The compiled-in default icon: one 16 x 16 image.
  EXPECT_EQ(cardinals(d, *window, "_NET_WM_ICON", 2), (std::vector<unsigned long>{16, 16}));

  // The page's scripts, loaded from memory, build the search screen: take shots until the window
  // shows its green scan button (#2e8b57, 400 x 44 pixels at the window's default size).
  const std::string shot = std::string(KUVRA_TEST_OUTPUT_DIR) + "/kuvra_monitor_window.png";
  const std::string take = std::string("import -display ") + display_name + " -window root " + shot;
  const std::string crop = "convert " + shot + " -crop 460x900+" + std::to_string(x) + "+" +
                           std::to_string(y) + " +repage ";
  const std::string colours = crop + "-format %k info:";
  const std::string button_green = crop +
                                   "-fill black +opaque '#2e8b57' -fill white -opaque '#2e8b57' "
                                   "-format '%[fx:int(mean*w*h)]' info:";
  long unique_colours = 0, green = 0;
  for (auto deadline = Clock::now() + 60s; green < 10000 && Clock::now() < deadline;
       std::this_thread::sleep_for(250ms)) {
    program.drain();
    ASSERT_EQ(std::system(take.c_str()), 0);
    green = std::stol(run_and_read(button_green));
  }
  unique_colours = std::stol(run_and_read(colours));
  std::cout << "screenshot: " << shot << std::endl;
  EXPECT_GE(green, 10000) << "the page's search screen did not paint into the window";
  EXPECT_GE(unique_colours, 16) << "the page did not paint into the window";

  // Closing the window: the exit handler hears the request and the process ends with code 0.
  kuvra::x_window::close_window(d, *window);
  const auto code = program.wait_for_exit(30s);
  ASSERT_TRUE(code) << "the program did not end after its window was closed";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(program.output().find("[main] exit requested"), std::string::npos) << program.output();
  XCloseDisplay(d);
}

// Started without any display, the program says so in one line on standard error and fails.
TEST(ProgramWindow, WithoutADisplayExplainsInOneLineAndFails) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Program program(KUVRA_MONITOR);
  ASSERT_GT(program.pid(), 0);
  const auto code = program.wait_for_exit(30s);
  ASSERT_TRUE(code) << "the program did not end";
  EXPECT_NE(*code, 0);
  const std::string& out = program.output();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("no display (DISPLAY and WAYLAND_DISPLAY are unset): the program needs a "
                     "graphical session"),
            std::string::npos)
      << out;
}

}  // namespace
