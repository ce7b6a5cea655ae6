/*
 * Runs the page bridge end to end on a headless host. SetUp builds one App with a component, a
 * managed Counter, a set-up hook and a handler whose commands expose routing, threading,
 * answer-once and blocking behaviour. Tests send raw page messages or invoke commands through the
 * host, then inspect replies, events and the page's message log. The `release` latch holds the
 * `block` and `held_page` commands until a test or TearDown counts it down, so those calls end and
 * the worker pools can join.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include "shell/app.hpp"
#include "shell/headless_host.hpp"
#include "test_support.hpp"

namespace kuvra::shell {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Managed state shared by every call. The counter is atomic because page calls run on worker
// threads, not on the test thread.
struct Counter {
  std::atomic<int> value{0};
};

// One application on the headless host with a handful of commands that expose the bridge's
// behaviour.
class BridgeTest : public ::testing::Test {
 protected:
  // Any build failure stops the test through the ASSERT, so later tests never see a half-built
  // app.
  void SetUp() override {
    host = std::make_shared<HeadlessHost>();
    AppBuilder builder;
    builder.add_component(kUpdaterComponent, std::make_shared<int>(1));
    builder.manage(std::make_shared<Counter>());
    builder.setup([this](AppHandle app) -> Result<void> {
      setup_thread = std::this_thread::get_id();
      // The title set here is what HandleGivesConfigurationStateComponentsAndWindows reads back.
      // Returning a failure would fail the whole build, as AppBuilderTest shows.
      if (auto w = app.get_window("main")) return w->set_title("KUVRA 测试 v1.0.0");
      return fail("no main window");
    });
    builder.invoke_handler([this](Invocation& call) { return handle(call); });
    auto built = builder.build(build_app_context(assets.table()), host);
    ASSERT_TRUE(built) << built.error();
    app.emplace(std::move(*built));
  }

  // A test that failed while commands were held must still let them end, or the pools never join.
  void TearDown() override {
    if (!release.try_wait()) release.count_down();
  }

  // Returning false makes the bridge reply "command <name> not found". Returning true means the
  // handler took charge of answering.
  bool handle(Invocation& call) {
    if (call.command == "echo") return call.responder.resolve(call.args), true;
    if (call.command == "needs_id") {
      auto id = take_arg<std::string>(call, "id");
      // The error text of take_arg becomes the reject message, for example "invalid args `id` for
      // command `needs_id`: expected a string".
      id ? call.responder.resolve(*id) : call.responder.reject(id.error());
      return true;
    }
    if (call.command == "needs_level") {
      auto level = take_arg<std::uint8_t>(call, "level");
      level ? call.responder.resolve(*level) : call.responder.reject(level.error());
      return true;
    }
    if (call.command == "which_thread") {
      // RouterAnswers expects false here, which shows the handler runs off the test thread.
      call.responder.resolve(std::this_thread::get_id() == test_thread);
      return true;
    }
    if (call.command == "count") {
      // Pre-increment on the atomic yields the new value, so the first call in a test answers 1.
      call.responder.resolve(++call.app.state<Counter>()->value);
      return true;
    }
    if (call.command == "later") {
      // The responder is copied into the task, so the reply comes from the runtime pool after the
      // handler has returned true.
      asio::post(call.app.runtime(), [r = call.responder] { r.resolve("from a task"); });
      return true;
    }
    // Only the first answer reaches the page. ACallIsAnsweredOnce counts the replies to prove that
    // the second resolve and the reject are dropped.
    if (call.command == "twice") {
      call.responder.resolve(1);
      call.responder.resolve(2);
      call.responder.reject("late");
      return true;
    }
    // The bridge turns a std::exception into "command throws failed: boom". A thrown non-exception
    // value gives the same text without a reason.
    if (call.command == "throws") throw std::runtime_error("boom");
    if (call.command == "throws_other") throw 42;
    if (call.command == "block") {
      // Occupies one worker thread until the latch is released.
      release.wait();
      call.responder.resolve("released");
      return true;
    }
    if (call.command == "held_page") {
      release.wait();
      // Resolves whether the page load that sent this call is still its window's current page.
      call.responder.resolve(call.page.current());
      return true;
    }
    if (call.command == "release") {
      release.count_down();
      call.responder.resolve(nullptr);
      return true;
    }
    return false;
  }

  // Sends a raw page message with call id `id` and waits for the page's reply to it.
  std::optional<json> raw_call(const std::string& text, const json& id,
                               std::chrono::milliseconds wait = 5s) {
    // Sends from the host's default origin. wait_for_reply gives nullopt if no reply with that id
    // arrives within `wait`.
    host->send_from_page("main", text);
    return host->wait_for_reply(id, wait);
  }

  testing::FixtureAssets assets{{{"/index.html", "<!doctype html>"}}};
  std::shared_ptr<HeadlessHost> host;
  std::optional<App> app;
  std::thread::id test_thread = std::this_thread::get_id();
  std::thread::id setup_thread;
  // One count: a single count_down releases every waiting call at once.
  std::latch release{1};
};

TEST_F(BridgeTest, RouterAnswersEveryWellFormedCall) {
  struct Case {
    std::string message;
    json id;
    bool ok;
    json answer;  // value or error text
  };
  // The `shell:` window, updater and emit commands are refused to the page, even though the
  // updater component is registered. needs_level reads a uint8, so 255 passes, 256 and -1 are out
  // of range, and 1.5 is not an integer. Malformed messages that still carry an id get an error
  // reply naming the fault.
  const Case cases[] = {
      {R"({"type":"invoke","id":1,"cmd":"echo","args":{"a":[1,"二"]}})", 1, true,
       json{{"a", json::array({1, "二"})}}},
      {R"({"type":"invoke","id":2,"cmd":"echo"})", 2, true, json::object()},
      {R"({"type":"invoke","id":"s3","cmd":"nope"})", "s3", false, "command nope not found"},
      {R"({"type":"invoke","id":4,"cmd":"shell:window.set_title","args":{"title":"x"}})", 4, false,
       "command shell:window.set_title not allowed"},
      {R"({"type":"invoke","id":5,"cmd":"shell:updater.check"})", 5, false,
       "command shell:updater.check not allowed"},
      {R"({"type":"invoke","id":6,"cmd":"shell:event.emit","args":{"event":"x"}})", 6, false,
       "command shell:event.emit not allowed"},
      {R"({"type":"invoke","id":7,"cmd":"needs_id"})", 7, false,
       "invalid args `id` for command `needs_id`: missing required key"},
      {R"({"type":"invoke","id":8,"cmd":"needs_id","args":{"id":5}})", 8, false,
       "invalid args `id` for command `needs_id`: expected a string"},
      {R"({"type":"invoke","id":9,"cmd":"needs_id","args":{"id":"dev-1"}})", 9, true, "dev-1"},
      {R"({"type":"invoke","id":91,"cmd":"needs_level","args":{"level":255}})", 91, true, 255},
      {R"({"type":"invoke","id":92,"cmd":"needs_level","args":{"level":256}})", 92, false,
       "invalid args `level` for command `needs_level`: integer out of range"},
      {R"({"type":"invoke","id":93,"cmd":"needs_level","args":{"level":-1}})", 93, false,
       "invalid args `level` for command `needs_level`: integer out of range"},
      {R"({"type":"invoke","id":94,"cmd":"needs_level","args":{"level":1.5}})", 94, false,
       "invalid args `level` for command `needs_level`: expected an integer"},
      {R"({"type":"invoke","id":10,"cmd":"shell:event.listen","args":{}})", 10, false,
       "invalid args `event` for command `shell:event.listen`: missing required key"},
      {R"({"type":"invoke","id":11,"cmd":"shell:event.unlisten","args":{"event":"e","id":"x"}})",
       11, false, "invalid args `id` for command `shell:event.unlisten`: expected an integer"},
      {R"({"type":"invoke","id":12,"cmd":"shell:app.version"})", 12, true, "1.0.0"},
      {R"({"type":"ping","id":13,"cmd":"echo"})", 13, false,
       "malformed page message: type must be \"invoke\""},
      {R"({"type":"invoke","id":14,"cmd":7})", 14, false,
       "malformed page message: cmd must be a command name"},
      {R"({"type":"invoke","id":15,"cmd":"echo","args":[1]})", 15, false,
       "malformed page message: args must be an object"},
      {R"({"type":"invoke","id":16,"cmd":"throws"})", 16, false, "command throws failed: boom"},
      {R"({"type":"invoke","id":17,"cmd":"throws_other"})", 17, false,
       "command throws_other failed"},
  };
  for (const auto& c : cases) {
    // ASSERT stops at the first case left unanswered within the default 5s.
    auto reply = raw_call(c.message, c.id);
    ASSERT_TRUE(reply) << c.message;
    EXPECT_EQ((*reply)["ok"], c.ok) << c.message;
    EXPECT_EQ((*reply)[c.ok ? "value" : "error"], c.answer) << c.message;
  }
}

TEST_F(BridgeTest, MessagesWithoutACallIdOrFromAForeignOriginGetNoAnswer) {
  // None of these has a usable call id: not JSON, an array, no id, or an object as id.
  const std::string dropped[] = {"not json", "[1,2]", R"({"type":"invoke","cmd":"echo"})",
                                 R"({"type":"invoke","id":{"x":1},"cmd":"echo"})"};
  for (const auto& text : dropped) host->send_from_page("main", text);
  host->send_from_page("main", R"({"type":"invoke","id":77,"cmd":"count"})",
                       "https://evil.example");
  // The sender's origin only starts with the page origin, and it is refused like any foreign one.
  host->send_from_page("main", R"({"type":"invoke","id":78,"cmd":"count"})",
                       "kuvra://localhost.evil.example");
  // A later call is answered, and nothing else reached the page or ran.
  EXPECT_EQ(host->invoke("count").value(), 1);
  EXPECT_FALSE(host->wait_for_reply(77, 100ms));
  EXPECT_FALSE(host->wait_for_reply(78, 1ms));
  // The single page message is the reply to the last invoke.
  EXPECT_EQ(host->page_messages().size(), 1u);
}

TEST_F(BridgeTest, PageCallsRunOnAWorkerThreadAndTasksAnswerLater) {
  // The hook ran during build() in SetUp, which runs on the test thread.
  EXPECT_EQ(setup_thread, test_thread) << "the set-up hook runs on the building thread";
  EXPECT_EQ(host->invoke("which_thread").value(), false);
  EXPECT_EQ(host->invoke("later").value(), "from a task");
}

// `block` holds one worker while `release` runs on another. If calls were handled one at a time,
// release would never run and both calls would hang.
TEST_F(BridgeTest, ACallWaitingForTheDeviceDoesNotHoldUpTheNextOne) {
  host->send_from_page("main", R"({"type":"invoke","id":"b","cmd":"block"})");
  EXPECT_TRUE(host->invoke("release").has_value());
  auto reply = host->wait_for_reply("b");
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["value"], "released");
}

// Subscribing, unsubscribing and the version query touch no device: they are answered even while
// every worker is held by a command that waits (for the I/O lock or a device).
TEST_F(BridgeTest, ShellPageFunctionsAreAnsweredWhileEveryWorkerWaits) {
  constexpr int kBlocked = 8;  // more than the workers that deliver page calls
  for (int i = 0; i < kBlocked; ++i) {
    host->send_from_page("main", fmt::format(R"({{"type":"invoke","id":"b{}","cmd":"block"}})", i));
  }
  // The listen, unlisten and version calls must be answered within 1s although every worker is
  // blocked.
  const auto listener = host->invoke(kEventListen, {{"event", "scan://done"}}, 1s);
  ASSERT_TRUE(listener) << listener.error();
  (void)app->handle().emit("scan://done", nullptr);
  EXPECT_TRUE(host->invoke(kEventUnlisten, {{"event", "scan://done"}, {"id", *listener}}, 1s));
  EXPECT_EQ(host->invoke(kAppVersion, json::object(), 1s).value(), "1.0.0");
  size_t events = 0;
  // Exactly one event shows the emit was delivered while subscribed.
  for (const auto& m : host->page_messages()) events += m["type"] == "event";
  EXPECT_EQ(events, 1u);

  // The held `block` calls finish only now, and each must still be answered.
  release.count_down();
  for (int i = 0; i < kBlocked; ++i) {
    auto reply = host->wait_for_reply(fmt::format("b{}", i));
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ((*reply)["value"], "released");
  }
}

TEST_F(BridgeTest, ACallIsAnsweredOnce) {
  EXPECT_EQ(host->invoke("twice").value(), 1);
  // The second call is answered normally, so the extra answers of `twice` did not disturb the next
  // call.
  EXPECT_EQ(host->invoke("echo").value(), json::object());
  size_t replies = 0;
  for (const auto& m : host->page_messages()) replies += m["type"] == "reply";
  EXPECT_EQ(replies, 2u);
}

// Page event counts run 0, 1, 2, 3, 3: nothing before listening, and one per emit while any
// listener remains. After the second listener is removed, nothing more arrives.
TEST_F(BridgeTest, EventsReachThePageOnlyWhileSubscribed) {
  auto events_on_page = [&](const std::string& name) {
    size_t n = 0;
    for (const auto& m : host->page_messages()) n += m["type"] == "event" && m["name"] == name;
    return n;
  };
  AppHandle handle = app->handle();
  ASSERT_TRUE(handle.emit("scan://done", nullptr));
  EXPECT_EQ(events_on_page("scan://done"), 0u);
  EXPECT_EQ(host->events("scan://done").size(), 1u) << "the host still sees every event";

  const json first = host->invoke(kEventListen, {{"event", "scan://done"}}).value();
  const json second = host->invoke(kEventListen, {{"event", "scan://done"}}).value();
  // Each subscription gets its own id, even for the same event.
  EXPECT_NE(first, second);
  (void)handle.emit("scan://done", json{{"n", 1}});
  (void)handle.emit("other://event", 1);
  EXPECT_EQ(events_on_page("scan://done"), 1u) << "one message per window, not per listener";
  EXPECT_EQ(events_on_page("other://event"), 0u);

  // Removing `first` leaves `second`, so the next emit still reaches the page.
  EXPECT_TRUE(host->invoke(kEventUnlisten, {{"event", "scan://done"}, {"id", first}}));
  (void)handle.emit("scan://done", json{{"n", 2}});
  EXPECT_EQ(events_on_page("scan://done"), 2u);

  // The wrong event name, and the same id twice, change nothing.
  EXPECT_TRUE(host->invoke(kEventUnlisten, {{"event", "other"}, {"id", second}}));
  EXPECT_TRUE(host->invoke(kEventUnlisten, {{"event", "scan://done"}, {"id", first}}));
  (void)handle.emit("scan://done", json{{"n", 3}});
  EXPECT_EQ(events_on_page("scan://done"), 3u);

  EXPECT_TRUE(host->invoke(kEventUnlisten, {{"event", "scan://done"}, {"id", second}}));
  (void)handle.emit("scan://done", json{{"n", 4}});
  EXPECT_EQ(events_on_page("scan://done"), 3u);
}

// A record's field order is part of it: answers and events reach the page with their keys in the
// order the native side wrote them, not sorted.
TEST_F(BridgeTest, AnswersAndEventsKeepTheirKeyOrder) {
  // The listener id is an unsigned number, checked at the end of the test.
  const json listener = host->invoke(kEventListen, {{"event", "order://test"}}).value();
  (void)app->handle().emit("order://test", json{{"zeta", 1}, {"alpha", nullptr}, {"mid", "x"}});
  host->send_from_page("main", R"({"type":"invoke","id":"o1","cmd":"echo","args":{"b":1,"a":2}})");
  ASSERT_TRUE(host->wait_for_reply("o1"));
  std::vector<std::string> texts;
  for (const auto& m : host->page_messages()) texts.push_back(m.dump());
  // ordered_json dumps keep insertion order, so these exact strings match only if the bridge kept
  // the order given.
  for (const std::string expected :
       {R"({"type":"event","name":"order://test","payload":{"zeta":1,"alpha":null,"mid":"x"}})",
        R"({"type":"reply","id":"o1","ok":true,"value":{"b":1,"a":2}})"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
  EXPECT_TRUE(listener.is_number_unsigned());
}

// The page installs its handler when the answer to its subscription arrives: an event that reached
// it before that answer would be lost.
TEST_F(BridgeTest, NoEventOfANewSubscriptionReachesThePageBeforeTheSubscriptionsAnswer) {
  AppHandle handle = app->handle();
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::thread emitter([&] {
    while (!stop) (void)handle.emit(fmt::format("tick://{}", round.load()), nullptr);
  });
  constexpr int kRounds = 100;
  for (int r = 0; r < kRounds; ++r) {
    round = r;
    const std::string event = fmt::format("tick://{}", r);
    const json id = host->invoke(kEventListen, {{"event", event}}).value();
    ASSERT_TRUE(host->invoke(kEventUnlisten, {{"event", event}, {"id", id}}));
  }
  stop = true;
  emitter.join();

  // The answers to the subscriptions carry listener ids, those to the unsubscriptions null.
  int answered = 0;
  for (const auto& m : host->page_messages()) {
    if (m["type"] == "event") {
      const int r = std::stoi(m["name"].get<std::string>().substr(7));
      // `answered` counts the subscription replies seen so far. An event of round r is valid only
      // after the reply of round r, which means r < answered.
      EXPECT_LT(r, answered) << "an event before the answer to its subscription";
    } else if (m["value"].is_number_unsigned()) {
      ++answered;
    }
  }
  // Every round's subscription was answered exactly once.
  EXPECT_EQ(answered, kRounds);
}

TEST_F(BridgeTest, AReloadedPageLosesItsSubscriptions) {
  ASSERT_TRUE(host->invoke(kEventListen, {{"event", "disconnected"}}));
  // The reload drops the main window's listeners, so the emit that follows reaches no page.
  host->reload("main");
  (void)app->handle().emit("disconnected", nullptr);
  for (const auto& m : host->page_messages()) EXPECT_NE(m["type"], "event");
}

// A call knows the load of its window's page that sent it: held until every call is in, each asks
// whether that page is still its window's. A page loaded anew, once or twice, leaves its calls
// behind; another window's reload does not, and a call sent after a reload is the new page's.
TEST_F(BridgeTest, ACallKnowsWhetherThePageThatSentItIsStillItsWindowsPage) {
  struct Step {
    const char* window;
    const char* call;  // nullptr: the window's page is loaded anew
  };
  // Trace: "main 1" was sent before three reloads, giving false. "raw 1" is on another window,
  // giving true. "main 2" is followed by two reloads, giving false. "main 3" comes after the last
  // reload, giving true.
  const Step steps[] = {{"main", "main 1"}, {"raw", "raw 1"},  {"main", nullptr},
                        {"main", "main 2"}, {"main", nullptr}, {"main", nullptr},
                        {"main", "main 3"}};
  for (const auto& step : steps) {
    if (!step.call) {
      host->reload(step.window);
      continue;
    }
    host->send_from_page(step.window,
                         json{{"type", "invoke"}, {"id", step.call}, {"cmd", "held_page"}}.dump());
  }
  // All four calls wait in held_page until now, so each checks its page after every reload has
  // happened.
  release.count_down();
  const std::map<std::string, bool> current = {
      {"main 1", false}, {"raw 1", true}, {"main 2", false}, {"main 3", true}};
  for (const auto& [call, expected] : current) {
    const auto reply = host->wait_for_reply(call);
    ASSERT_TRUE(reply) << call;
    EXPECT_EQ((*reply)["value"], expected) << call;
  }
}

TEST_F(BridgeTest, EventsFromManyThreadsArriveWholeAndInOrderPerThread) {
  ASSERT_TRUE(host->invoke(kEventListen, {{"event", "realtime://update"}}));
  // 4 threads × 200 emits give 800 events, each payload tagged with its thread t and sequence i.
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  AppHandle handle = app->handle();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([handle, t] {
      for (int i = 0; i < kEach; ++i) (void)handle.emit("realtime://update", {{"t", t}, {"i", i}});
    });
  }
  // Page calls keep being answered meanwhile.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(host->invoke("count"));
  for (auto& th : threads) th.join();

  std::map<int, int> next;
  size_t total = 0;
  for (const auto& m : host->page_messages()) {
    if (m["type"] != "event") continue;
    const int t = m["payload"]["t"];
    // next[t] starts at 0, so each thread's events must arrive as 0, 1, 2, … with no gap or
    // reordering.
    EXPECT_EQ(m["payload"]["i"], next[t]++) << "thread " << t;
    ++total;
  }
  EXPECT_EQ(total, size_t{kThreads * kEach});
  EXPECT_TRUE(host->wait_for_event("realtime://update", kThreads * kEach));
}

TEST_F(BridgeTest, InvalidUtf8IsWrittenWithReplacementCharacters) {
  ASSERT_TRUE(host->invoke(kEventListen, {{"event", "poll://error"}}));
  // \xff and \xfe are invalid UTF-8 bytes, and each becomes one U+FFFD in the payload.
  const std::string broken = "读取\xff\xfe失败";
  (void)app->handle().emit("poll://error", broken);
  json payload;
  for (const auto& m : host->page_messages()) {
    if (m["type"] == "event") payload = m["payload"];
  }
  EXPECT_EQ(payload, "读取\uFFFD\uFFFD失败");

  // A lone \xc3 starts a two-byte sequence that never finishes. The reply comes out pure ASCII and
  // parses back with that byte replaced.
  const std::string reply = encode_reply(7, false, std::string("bad \xc3"));
  EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  })) << "the page receives pure ASCII";
  EXPECT_EQ(json::parse(reply)["error"], "bad \uFFFD");
}

TEST_F(BridgeTest, HandleGivesConfigurationStateComponentsAndWindows) {
  AppHandle handle = app->handle();
  EXPECT_EQ(host->title("main"), "KUVRA 测试 v1.0.0") << "set by the set-up hook";
  EXPECT_TRUE(handle.get_window("main"));
  EXPECT_FALSE(handle.get_window("settings"));
  EXPECT_TRUE(handle.has_component("updater"));
  EXPECT_FALSE(handle.has_component("tray"));
  // "updater" is the key registered through kUpdaterComponent in SetUp, which held the int 1.
  EXPECT_EQ(*handle.component<int>("updater"), 1);
  EXPECT_NE(handle.state<Counter>(), nullptr);
  // Only Counter was managed, so asking for any other type gives null.
  EXPECT_EQ(handle.state<std::string>(), nullptr);
  EXPECT_EQ(handle.package_info().name, "ulvo-monitor");
  EXPECT_EQ(handle.package_info().version, "1.0.0");
  auto folder = handle.resource_dir();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

TEST_F(BridgeTest, RunHandsExitRequestedThenExitToTheHandler) {
  std::vector<RunEvent> seen;
  // `seen` is written only on the loop thread and read after join, so it needs no lock.
  std::thread loop([&] { app->run([&](AppHandle, RunEvent e) { seen.push_back(e); }); });
  app->handle().exit();
  loop.join();
  // exit() makes run report ExitRequested and then Exit, in that order.
  EXPECT_EQ(seen, (std::vector<RunEvent>{RunEvent::ExitRequested, RunEvent::Exit}));
}

TEST(AppBuilderTest, ASetUpFailureFailsTheBuild) {
  testing::FixtureAssets assets{{{"/index.html", "x"}}};
  AppBuilder builder;
  builder.setup([](AppHandle) -> Result<void> { return fail("no resources"); });
  auto built = builder.build(build_app_context(assets.table()), std::make_shared<HeadlessHost>());
  ASSERT_FALSE(built);
  // The hook's error comes back with the "set-up failed: " prefix.
  EXPECT_EQ(built.error(), "set-up failed: no resources");
}

TEST(OriginOf, TakesSchemeAndAuthority) {
  EXPECT_EQ(origin_of("kuvra://localhost/index.html"), "kuvra://localhost");
  EXPECT_EQ(origin_of("kuvra://localhost"), "kuvra://localhost");
  // Path, query and fragment are dropped, while the port stays part of the origin.
  EXPECT_EQ(origin_of("http://localhost:1420/x?y#z"), "http://localhost:1420");
  // An empty result is what a URL without "//" authority, or an empty string, produces.
  EXPECT_EQ(origin_of("about:blank"), "");
  EXPECT_EQ(origin_of(""), "");
}

}  // namespace
}  // namespace kuvra::shell
