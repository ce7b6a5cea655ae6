#include "shell/gtk_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "shell/app.hpp"
#include "test_support.hpp"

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
const post = (m) => window.webkit.messageHandlers.kuvra.postMessage(JSON.stringify(m));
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

TEST(GtkHost, ServesThePageFromMemoryAndCarriesCallsAndEvents) {
  const char* display = std::getenv("KUVRA_TEST_DISPLAY");
  if (!display) GTEST_SKIP() << "needs an X display: KUVRA_TEST_DISPLAY is set by scripts/test.sh";
  setenv("DISPLAY", display, 1);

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

  // Ends the loop should the page never report back, so a failure cannot hang the suite.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&, handle = built->handle()] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 90s, [&] { return done; })) handle.exit();
  });

  ::testing::internal::CaptureStderr();
  std::vector<RunEvent> events;
  built->run([&](AppHandle, RunEvent e) { events.push_back(e); });
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();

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

}  // namespace
}  // namespace kuvra::shell
