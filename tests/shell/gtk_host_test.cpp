#include "shell/gtk_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "shell/app.hpp"
#include "test_support.hpp"
#include "tests/shell/web_processes.hpp"
#include "tools/devsim/child_process.hpp"

namespace kuvra::shell {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// A probe page served from memory: it subscribes, reports what it sees of its own document, and on
// the event from native tries to leave (a new window, another address) and reports where it is.
const char* kIndex = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'">
<link rel="stylesheet" href="/probe.css">
<script type="module" src="/probe.js"></script>
<script>window.inlineRan = true;</script>
</head><body><p id="t">充电宝探针</p></body></html>)";

const char* kScript = R"(
const post = (m) => window.postMessage({kuvraBridge: JSON.stringify(m)}, '*');
window.__kuvraReceive = (text) => {
  const m = JSON.parse(text);
  if (m.type === 'reply' && m.id === 1) {
    const t = document.getElementById('t');
    post({type: 'invoke', id: 2, cmd: 'hello', args: {
      charset: document.characterSet, contentType: document.contentType,
      text: t.textContent, color: getComputedStyle(t).color, inlineRan: window.inlineRan === true}});
  } else if (m.type === 'event' && m.name === 'probe://event') {
    const opened = window.open('https://example.invalid/popup');
    location.href = 'https://example.invalid/';
    setTimeout(() => post({type: 'invoke', id: 3, cmd: 'still_here',
      args: {href: location.href, opened: opened !== null, payload: m.payload}}), 500);
  }
};
post({type: 'invoke', id: 1, cmd: 'shell:event.listen', args: {event: 'probe://event'}});
)";

// Runs the window's event loop until the page ends it, or at most 90 s so that a page that never
// reports back cannot hang the suite. Gives what the shell wrote to standard error.
struct Ran {
  std::string diagnostics;
  std::vector<RunEvent> events;
};
Ran run_window(App& app, bool capture_stderr = true) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&, handle = app.handle()] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 90s, [&] { return done; })) handle.exit();
  });
  Ran ran;
  if (capture_stderr) ::testing::internal::CaptureStderr();
  app.run([&](AppHandle, RunEvent e) { ran.events.push_back(e); });
  if (capture_stderr) ran.diagnostics = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return ran;
}

bool use_test_display() {
  const char* display = std::getenv("KUVRA_TEST_DISPLAY");
  if (display) setenv("DISPLAY", display, 1);
  return display != nullptr;
}

TEST(GtkHost, ServesThePageFromMemoryAndCarriesCallsAndEvents) {
  if (!use_test_display()) {
    GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
  }

  testing::FixtureAssets assets{{{"/index.html", kIndex},
                                 {"/probe.js", kScript},
                                 {"/probe.css", "#t { color: rgb(1, 2, 3); }"}}};
  const auto main_thread = std::this_thread::get_id();
  json hello;
  json still_here;
  std::atomic<bool> hello_on_main{true};

  AppBuilder builder;
  builder.invoke_handler([&](Invocation& call) {
    if (call.command == "hello") {
      hello = call.args;
      hello_on_main = std::this_thread::get_id() == main_thread;
      call.responder.resolve("hi");
      std::thread([app = call.app] {
        (void)app.emit("probe://event", json{{"text", std::string("事件\xff")}});
      }).detach();
      return true;
    }
    if (call.command == "still_here") {
      still_here = call.args;
      call.responder.resolve(nullptr);
      call.app.exit();
      return true;
    }
    return false;
  });
  auto built = builder.build(build_app_context(assets.table()), make_gtk_host());
  ASSERT_TRUE(built) << built.error();

  const auto [diagnostics, events] = run_window(*built);

  ASSERT_FALSE(still_here.is_null()) << "the probe page never reported back\n" << diagnostics;
  EXPECT_EQ(hello["charset"], "UTF-8");
  EXPECT_EQ(hello["contentType"], "text/html");
  EXPECT_EQ(hello["text"], "充电宝探针");
  EXPECT_EQ(hello["color"], "rgb(1, 2, 3)") << "the stylesheet was served and applied";
  EXPECT_EQ(hello["inlineRan"], false) << "the content-security policy blocks inline scripts";
  EXPECT_FALSE(hello_on_main) << "page calls never run on the GTK main thread";

  EXPECT_EQ(still_here["payload"]["text"], "事件\uFFFD") << "an event from a worker thread";
  EXPECT_EQ(still_here["href"], "kuvra://localhost/index.html");
  EXPECT_EQ(still_here["opened"], false) << "no new windows";
  EXPECT_NE(diagnostics.find("[shell] refused navigation to https://example.invalid/"),
            std::string::npos)
      << diagnostics;
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ExitRequested, RunEvent::Exit}));
}

// A second probe page, without a content-security policy so that only the shell stands in the way.
// First load: a sandboxed sub-frame (an origin of its own) tries every road to the native side;
// once it is done the top frame loads a script from its own host and the same path from another
// host of the page scheme, reports, subscribes and reloads. Second load: it reports whether any
// event of the first load's subscription still reached it.
const char* kTopIndex = R"(<!doctype html><html><head><meta charset="UTF-8">
<script type="module" src="/top.js"></script></head>
<body><iframe sandbox="allow-scripts" src="/frame.html"></iframe></body></html>)";

const char* kFrameIndex = R"(<!doctype html><html><head><meta charset="UTF-8">
<script src="/frame.js"></script></head><body></body></html>)";

const char* kFrameScript = R"(
const direct = window.webkit?.messageHandlers?.kuvra;
for (const [id, cmd] of [['frame-1', 'from_frame'], ['frame-2', 'shell:app.version']]) {
  const text = JSON.stringify({type: 'invoke', id, cmd, args: {}});
  if (direct) direct.postMessage(text);
  window.postMessage({kuvraBridge: text}, '*');
  parent.postMessage({kuvraBridge: text}, '*');
  top.postMessage({kuvraBridge: text}, '*');
}
parent.postMessage({frameDone: true, hadChannel: direct !== undefined}, '*');
)";

const char* kTopScript = R"(
const post = (m) => window.postMessage({kuvraBridge: JSON.stringify(m)}, '*');
const load = (src) => new Promise((resolve) => {
  const s = document.createElement('script');
  s.src = src;
  s.onload = () => resolve('loaded');
  s.onerror = () => resolve('refused');
  document.head.appendChild(s);
});
const replies = {};
let sawEvent = false;
let frameReplies = 0;
window.__kuvraReceive = (text) => {
  const m = JSON.parse(text);
  if (m.type === 'event') sawEvent = true;
  if (String(m.id).startsWith('frame')) frameReplies++;
  if (m.type === 'reply' && replies[m.id]) replies[m.id](m);
};
const call = (id, cmd, args) => new Promise((resolve) => {
  replies[id] = resolve;
  post({type: 'invoke', id, cmd, args});
});
if (!window.name.startsWith('reloaded')) {
  let reported = false;
  window.addEventListener('message', async (e) => {
    if (!e.data?.frameDone || reported) return;
    reported = true;
    const own = await load('/mark.js');
    const elsewhere = await load('kuvra://elsewhere/mark.js');
    await call('after', 'after_frame', {hadChannel: e.data.hadChannel, own, elsewhere,
                                        marks: window.marks ?? 0,
                                        marked: document.documentElement.hasAttribute('data-kuvra-bridge')});
    await call('listen', 'shell:event.listen', {event: 'probe://old'});
    window.name = frameReplies > 0 ? 'reloaded, the frame was answered' : 'reloaded';
    location.reload();
  });
} else {
  call('reloaded', 'reloaded', {}).then(() => call('report', 'report', {
    sawEvent, frameAnswered: window.name !== 'reloaded'}));
}
)";

TEST(GtkHost, OnlyTheTopFrameOfThePageReachesTheNativeSideAndAReloadEndsItsSubscriptions) {
  if (!use_test_display()) {
    GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
  }
  testing::FixtureAssets assets{{{"/index.html", kTopIndex},
                                 {"/top.js", kTopScript},
                                 {"/frame.html", kFrameIndex},
                                 {"/frame.js", kFrameScript},
                                 {"/mark.js", "window.marks = (window.marks ?? 0) + 1;"}}};
  std::mutex m;
  std::vector<std::string> commands;
  json after_frame;
  json report;
  AppBuilder builder;
  builder.invoke_handler([&](Invocation& call) {
    {
      std::lock_guard lock(m);
      commands.push_back(call.command);
      if (call.command == "after_frame") after_frame = call.args;
      if (call.command == "report") report = call.args;
    }
    // Sent before the answer: were the first load's subscription still there, the page would
    // see this event before the answer.
    if (call.command == "reloaded") (void)call.app.emit("probe://old", 1);
    call.responder.resolve(nullptr);
    if (call.command == "report") call.app.exit();
    return true;
  });
  auto built = builder.build(build_app_context(assets.table()), make_gtk_host());
  ASSERT_TRUE(built) << built.error();
  const auto [diagnostics, events] = run_window(*built);

  std::lock_guard lock(m);
  ASSERT_FALSE(report.is_null()) << "the probe page never reported back\n" << diagnostics;
  EXPECT_EQ(commands, (std::vector<std::string>{"after_frame", "reloaded", "report"}))
      << "no message of the sub-frame reached the command handler";
  EXPECT_EQ(after_frame["hadChannel"], false) << "the sub-frame sees no message channel";
  EXPECT_EQ(after_frame["marked"], true);
  EXPECT_EQ(after_frame["own"], "loaded");
  EXPECT_EQ(after_frame["elsewhere"], "refused") << "another host of the page scheme";
  EXPECT_EQ(after_frame["marks"], 1) << "only the page's own host served the script";
  EXPECT_EQ(report["frameAnswered"], false) << "no answer reached the page for the sub-frame";
  EXPECT_EQ(report["sawEvent"], false) << "the reload ended the first load's subscription";
}

// Standard error read while it is written, so that a test can wait for one of the shell's lines.
// WebKit's child processes inherit the write end, so the reader stops on request, not at its end.
class StderrWatch {
 public:
  StderrWatch() {
    std::fflush(stderr);
    if (pipe(fds_) != 0) return;
    saved_ = dup(STDERR_FILENO);
    dup2(fds_[1], STDERR_FILENO);
    close(fds_[1]);
    reader_ = std::thread([this] {
      while (!stop_) {
        pollfd fd{fds_[0], POLLIN, 0};
        if (poll(&fd, 1, 50) <= 0) continue;
        char buffer[4096];
        const ssize_t n = read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) break;
        std::lock_guard lock(mutex_);
        text_.append(buffer, static_cast<std::size_t>(n));
        grown_.notify_all();
      }
    });
  }
  ~StderrWatch() { (void)end(); }

  // Waits at most `limit` for `part` to be written.
  bool wait_for(const std::string& part, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return grown_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }

  // Gives standard error back; what was written meanwhile.
  std::string end() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
      stop_ = true;
      reader_.join();
      close(fds_[0]);
    }
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable grown_;
  std::string text_;
};

// A page that subscribes, says so, and answers each ping: a ping answered after a reload shows
// the subscription made again.
const char* kPingIndex = R"(<!doctype html><html><head><meta charset="UTF-8">
<script type="module" src="/ping.js"></script></head><body>ping</body></html>)";
const char* kPingScript = R"(
const post = (m) => window.postMessage({kuvraBridge: JSON.stringify(m)}, '*');
let pongs = 0;
window.__kuvraReceive = (text) => {
  const m = JSON.parse(text);
  if (m.type === 'event' && m.name === 'probe://ping') {
    post({type: 'invoke', id: `pong-${++pongs}`, cmd: 'pong', args: {}});
  } else if (m.type === 'reply' && m.id === 'listen') {
    post({type: 'invoke', id: 'loaded', cmd: 'loaded', args: {}});
  }
};
post({type: 'invoke', id: 'listen', cmd: 'shell:event.listen', args: {event: 'probe://ping'}});
)";

// Runs the ping page; `on_pong(n)` runs on the command's thread after the n-th pong of the window
// (counted over its loads). It goes on while that gives nothing, and ends the run at once on "",
// or once the shell's diagnostics hold any other text given.
struct PingRun {
  int loads = 0;
  int pongs = 0;
  std::string diagnostics;
  std::vector<RunEvent> events;
};
using OnPong = std::function<std::optional<std::string>(int pong)>;
PingRun run_ping_page(const OnPong& on_pong) {
  testing::FixtureAssets assets{{{"/index.html", kPingIndex}, {"/ping.js", kPingScript}}};
  std::mutex m;
  PingRun run;
  StderrWatch watch;
  std::thread ender;
  AppBuilder builder;
  builder.invoke_handler([&](Invocation& call) {
    call.responder.resolve(nullptr);
    if (call.command == "loaded") {
      {
        std::lock_guard lock(m);
        ++run.loads;
      }
      (void)call.app.emit("probe://ping", 1);
    } else if (call.command == "pong") {
      int pong = 0;
      {
        std::lock_guard lock(m);
        pong = ++run.pongs;
      }
      const auto end = on_pong(pong);
      if (end && end->empty()) call.app.exit();
      if (end && !end->empty()) {
        std::lock_guard lock(m);
        ender = std::thread([&, app = call.app, part = *end] {
          (void)watch.wait_for(part, std::chrono::seconds(60));
          std::lock_guard started(m);  // `ender` is set
          app.exit();
        });
      }
    }
    return true;
  });
  auto built = builder.build(build_app_context(assets.table()), make_gtk_host());
  EXPECT_TRUE(built) << built.error();
  if (!built) return run;
  run.events = run_window(*built, false).events;
  {
    std::lock_guard lock(m);
    if (ender.joinable()) ender.join();
  }
  run.diagnostics = watch.end();
  return run;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A web process killed under the page: the page is reloaded and subscribes again, each time with a
// line on standard error; killed again right after each reload, it is left after three reloads,
// and the program hears so.
TEST(GtkHost, APageWhoseWebProcessEndsIsReloadedAFewTimesInARow) {
  if (!use_test_display()) {
    GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
  }
  const auto run = run_ping_page([](int pong) -> std::optional<std::string> {
    const auto killed = kuvra::testing::web_processes_of(getpid());
    EXPECT_FALSE(killed.empty()) << "no web process of this test found";
    for (const pid_t pid : killed) kill(pid, SIGKILL);
    // The fourth end is not answered by a reload.
    if (pong == 4) return "not reloaded again";
    return std::nullopt;
  });
  EXPECT_EQ(run.loads, 4) << run.diagnostics;
  EXPECT_EQ(run.pongs, 4) << "each reload subscribed again\n" << run.diagnostics;
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(count_of(run.diagnostics,
                       fmt::format("[shell] the page's web process crashed: reloading the page ({} "
                                   "of 3)\n",
                                   n)),
              1u)
        << run.diagnostics;
  }
  EXPECT_EQ(count_of(run.diagnostics,
                     "[shell] the page's web process crashed again, after 3 reloads in a row: not "
                     "reloaded again\n"),
            1u)
      << run.diagnostics;
  EXPECT_EQ(run.events,
            (std::vector<RunEvent>{RunEvent::PageLost, RunEvent::ExitRequested, RunEvent::Exit}));
}

// The D-Bus daemon the program's session uses goes away: WebKit's child processes end themselves
// with it, and the page comes back in a new web process.
TEST(GtkHost, APageComesBackAfterTheDBusDaemonWentAway) {
  if (!use_test_display()) {
    GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
  }
  const auto socket =
      std::filesystem::temp_directory_path() / ("kuvra-gtk-host-bus-" + std::to_string(getpid()));
  const std::string address = "unix:path=" + socket.string();
  auto bus = std::make_unique<devsim::ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
                               "--address=" + address});
  ASSERT_TRUE(bus->wait_ready(std::chrono::seconds(30), "unix:path"));
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS"}) {
    const char* value = std::getenv(name);
    saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    setenv(name, address.c_str(), 1);
  }
  const auto run = run_ping_page([&](int pong) -> std::optional<std::string> {
    if (pong == 1) {
      bus->stop();
      return std::nullopt;
    }
    return "";
  });
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  std::filesystem::remove(socket);
  EXPECT_EQ(run.loads, 2) << run.diagnostics;
  EXPECT_EQ(run.pongs, 2) << run.diagnostics;
  EXPECT_EQ(run.events, (std::vector<RunEvent>{RunEvent::ExitRequested, RunEvent::Exit}));
  EXPECT_NE(
      run.diagnostics.find("[shell] the page's web process crashed: reloading the page (1 of 3)"),
      std::string::npos)
      << run.diagnostics;
}

}  // namespace
}  // namespace kuvra::shell
