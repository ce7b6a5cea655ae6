// The check-and-download routine and the two page commands against a loopback HTTPS release
// server: events, the diagnostic line, the pending package and the install that follows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "../shell/test_support.hpp"
#include "records/events.hpp"
#include "update_fixture.hpp"

namespace kuvra::app::update::testing {
namespace {

namespace event = records::event;
using Json = nlohmann::ordered_json;
// Each refused check writes one stderr line starting with this prefix; error_lines picks lines out
// by it.
constexpr std::string_view kErrorLine = "[ulvo-monitor] 检查更新失败: ";

// A package of the new program, big enough to arrive in several pieces.
Bytes new_program_package(const std::string& tag, size_t size = 150'000) {
  // Random bytes do not shrink in the gzip stream.
  std::mt19937 random(static_cast<unsigned>(tag.size()));
  std::string big(size, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  return make_tar_gz({{"kuvra_monitor", "new program " + tag, TarEntry::Kind::File, 0755},
                      {"lib", "", TarEntry::Kind::Dir, 0755},
                      {"lib/libnew.so", big + tag}});
}

// A last line without a newline is still read: find gives npos, which min turns into the text's
// size.
std::vector<std::string> error_lines(const std::string& captured) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < captured.size()) {
    const size_t end = std::min(captured.find('\n', start), captured.size());
    const std::string line = captured.substr(start, end - start);
    if (line.find(kErrorLine) != std::string::npos) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The four update events are summed, so a zero means the check sent none at all.
size_t update_event_count(const UpdateApp& app) {
  size_t n = 0;
  for (auto name : {event::kUpdateAvailable, event::kUpdateProgress, event::kUpdateReady,
                    event::kUpdateError}) {
    n += app.count(std::string(name));
  }
  return n;
}

struct ProgressSeries {
  std::uint64_t sum = 0;
  size_t pieces = 0;
  std::vector<Json> totals;
};
// from skips events of earlier downloads, so one series can be measured after another.
ProgressSeries progress(UpdateApp& app, size_t from = 0) {
  ProgressSeries series;
  const auto events = app.host().events(std::string(event::kUpdateProgress));
  for (size_t i = from; i < events.size(); ++i) {
    // at() throws on a missing field, failing the test instead of reading a null.
    series.sum += events[i].at("chunk").get<std::uint64_t>();
    series.totals.push_back(events[i].at("total"));
    ++series.pieces;
  }
  return series;
}

// Routes `path` through `count` redirects to the file it names.
nlohmann::json redirect_chain(const ReleaseServer& server, const std::string& path, int count) {
  // With count 2 and path "/p": "/p" goes to /hop1, /hop1 goes to /hop2, and /hop2 serves file
  // "p", the leading '/' dropped by substr.
  nlohmann::json routes = {{path, {{"redirect", server.url("/hop1")}}}};
  for (int i = 1; i < count; ++i)
    routes[fmt::format("/hop{}", i)] = {{"redirect", server.url(fmt::format("/hop{}", i + 1))}};
  routes[fmt::format("/hop{}", count)] = {{"file", path.substr(1)}};
  return routes;
}

class UpdateFlow : public ::testing::Test {
 protected:
  // emplace destroys any earlier app before building the new one, so a test may rebuild with other
  // options; the install folder defaults to the fixture's program.
  UpdateApp& app(UpdateApp::Options options = {}) {
    if (options.install_dir.empty()) options.install_dir = program_;
    app_.emplace(server_, std::move(options));
    return *app_;
  }
  // The new program's files as installed.
  std::string installed(const std::string& file) const { return read_file(program_ / file); }

  // Declared before dir_ and program_, so the server is built first and removed last, after app_
  // has gone.
  ReleaseServer server_;
  TempDir dir_;
  // Initialised after dir_, the member it needs.
  fs::path program_ = make_old_program(dir_.path());
  std::optional<UpdateApp> app_;
};

TEST_F(UpdateFlow, ANewerVersionIsAnnouncedDownloadedWithProgressAndReady) {
  const Bytes package = new_program_package("a");
  server_.publish("1.1.0", package, "修复了若干问题");
  auto& a = app();
  for (auto name : {event::kUpdateAvailable, event::kUpdateProgress, event::kUpdateReady}) {
    // The three events are listened for so they arrive as page messages, which the order check
    // below reads.
    ASSERT_TRUE(a.host().invoke("shell:event.listen", {{"event", name}}));
  }
  ::testing::internal::CaptureStderr();
  // The check and the download both finish within this call; success answers null.
  const auto answer = a.invoke("check_update_cmd");
  const auto captured = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());

  EXPECT_EQ(a.host().events(std::string(event::kUpdateAvailable)),
            std::vector<Json>{Json::parse(R"({"version":"1.1.0","notes":"修复了若干问题"})")});
  const auto series = progress(a);
  // The chunks add up to the package exactly, and its 150 kB arrive in at least two pieces.
  EXPECT_EQ(series.sum, package.size());
  EXPECT_GE(series.pieces, 2u);
  for (const auto& total : series.totals) EXPECT_EQ(total, Json(package.size()));
  EXPECT_EQ(a.host().events(std::string(event::kUpdateReady)),
            std::vector<Json>{Json::parse(R"({"version":"1.1.0"})")});
  EXPECT_EQ(a.count(std::string(event::kUpdateError)), 0u);
  EXPECT_TRUE(error_lines(captured).empty()) << captured;

  // The events reach the page in the routine's order.
  std::vector<std::string> order;
  for (const auto& message : a.host().page_messages()) {
    if (message.value("type", "") != "event") continue;
    const std::string name = message.value("name", "");
    // Runs of the same event collapse to one name, so many progress events count once.
    if (order.empty() || order.back() != name) order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"update://available", "update://progress",
                                             "update://ready"}));
}

TEST_F(UpdateFlow, TheSameOrAnOlderVersionGivesNothingAtAll) {
  auto& a = app();
  // None is newer than 1.0.0: equal, older, a prerelease of it, equal apart from build metadata,
  // and a minor part of 10 under major 0.
  for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "1.0.0+build.7", "0.10.0"}) {
    server_.publish(version, new_program_package("old"));
    // Taken before the check, so exactly one new request means only the manifest was fetched.
    const size_t before = server_.requests().size();
    ::testing::internal::CaptureStderr();
    const auto answer = a.invoke("check_update_cmd");
    const auto captured = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << version << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(update_event_count(a), 0u) << version;
    EXPECT_TRUE(error_lines(captured).empty()) << version << captured;
    // Only the manifest was fetched.
    EXPECT_EQ(server_.requests().size(), before + 1) << version;
  }
}

// Without Content-Length every total is null; a .tar.gz served with "Content-Encoding: gzip" stays
// the signed bytes, and the total their size.
TEST_F(UpdateFlow, TheTotalIsTheAnnouncedSizeOrNullAndTheBytesStayAsSent) {
  const Bytes package = new_program_package("b");
  struct Case {
    const char* name;
    nlohmann::json route;
    Json total;
  };
  const Case cases[] = {
      {"no Content-Length", {{"length", "none"}}, Json(nullptr)},
      {"Content-Encoding gzip", {{"encoding", "gzip"}}, Json(package.size())},
  };
  // A higher major part outranks 1.0.0 even with a prerelease tag.
  server_.publish("2.0.0-beta.1", package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes({{"/packages/kuvra_monitor.tar.gz", c.route}});
    // A new app per case, so every event count starts from zero.
    auto& a = app();
    ASSERT_TRUE(a.invoke("check_update_cmd"));
    EXPECT_EQ(a.host().events(std::string(event::kUpdateAvailable)),
              std::vector<Json>{Json::parse(R"({"version":"2.0.0-beta.1","notes":null})")});
    const auto series = progress(a);
    EXPECT_EQ(series.sum, package.size());
    ASSERT_GE(series.pieces, 1u);
    for (const auto& total : series.totals) EXPECT_EQ(total, c.total);
    EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 1u);
    EXPECT_EQ(a.count(std::string(event::kUpdateError)), 0u);
  }
}

TEST_F(UpdateFlow, FiveRedirectsAreFollowedToThePackage) {
  const Bytes package = new_program_package("r");
  server_.publish("1.1.0", package);
  server_.set_routes(redirect_chain(server_, "/packages/kuvra_monitor.tar.gz", 5));
  auto& a = app();
  ASSERT_TRUE(a.invoke("check_update_cmd"));
  // The streamed front() is evaluated only when the expectation fails, that is when an error event
  // exists.
  EXPECT_EQ(a.count(std::string(event::kUpdateError)), 0u)
      << a.host().events(std::string(event::kUpdateError)).front();
  EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 1u);
  EXPECT_EQ(progress(a).sum, package.size());
  // The package path is answered by the hops, so the last request logged is the fifth hop that
  // serves the file.
  EXPECT_EQ(server_.requests().back(), "/hop5");
}

TEST_F(UpdateFlow, TwoChecksGiveTwoSeriesAndTheSecondPackageIsTheOneInstalled) {
  const Bytes first = new_program_package("first");
  const Bytes second = new_program_package("second!");
  auto& a = app();
  server_.publish("1.1.0", first);
  ASSERT_TRUE(a.invoke("check_update_cmd"));
  // Published under another name, so the second check has to download a different package.
  server_.publish("1.2.0", second, std::nullopt, "second.tar.gz");
  ASSERT_TRUE(a.invoke("check_update_cmd"));

  EXPECT_EQ(a.count(std::string(event::kUpdateAvailable)), 2u);
  EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 2u);
  EXPECT_EQ(a.host().events(std::string(event::kUpdateReady)).back(),
            Json::parse(R"({"version":"1.2.0"})"));
  // Both downloads report progress, so their chunks add up to both sizes.
  EXPECT_EQ(progress(a).sum, first.size() + second.size());

  const size_t requests = server_.requests().size();
  a.start_install();
  ASSERT_TRUE(a.wait_for_restart());
  // The installed program is the second package, taken from the pending download.
  EXPECT_EQ(server_.requests().size(), requests) << "the pending package needs no request";
  EXPECT_EQ(installed("kuvra_monitor"), "new program second!");
  EXPECT_EQ(a.restarts(), 1);
}

// Every refusal: one diagnostic line, one "update://error" with the same text, nothing stored.
TEST_F(UpdateFlow, RefusalsReportOnceAndLeaveThePendingPackageAsItWas) {
  UpdateApp::Options options;
  // A 256 KiB cap lets the good package through but not the 300 KiB buffer below; the 1 s window
  // is for the stalled case.
  options.updater.package_cap = 256 * 1024;
  options.updater.http.low_speed_time = std::chrono::seconds(1);
  auto& a = app(std::move(options));
  const Bytes good = new_program_package("good");
  server_.publish("1.1.0", good);
  ASSERT_TRUE(a.invoke("check_update_cmd"));
  // One ready event is the baseline every refusal later must leave unchanged.
  ASSERT_EQ(a.count(std::string(event::kUpdateReady)), 1u);

  const std::string name = "refused.tar.gz";
  const Bytes other = new_program_package("other");
  // Serves `served` under the refused name and publishes 1.3.0 with the given signature, whatever
  // bytes it signs.
  auto publish_signed = [&](const std::string& signature, const Bytes& served) {
    server_.put_package(name, served);
    server_.put_manifest(server_.manifest("1.3.0", name, signature));
  };
  // Rewrites the key id of a signature file's second line.
  auto with_key_id_of = [&](const std::string& signature, const std::string& id_source) {
    auto line = [](const std::string& text, int n) {
      size_t start = 0;
      for (int i = 0; i < n; ++i) start = text.find('\n', start) + 1;
      return text.substr(start, text.find('\n', start) - start);
    };
    // Both buffers exceed the 74 bytes of a minisign signature line: two algorithm bytes, eight
    // key id bytes and 64 signature bytes.
    Bytes sig(80), src(80);
    size_t sig_len = 0, src_len = 0;
    const std::string a_line = line(signature, 1), b_line = line(id_source, 1);
    sodium_base642bin(sig.data(), sig.size(), a_line.data(), a_line.size(), nullptr, &sig_len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    sodium_base642bin(src.data(), src.size(), b_line.data(), b_line.size(), nullptr, &src_len,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    // Bytes 2 to 9 are the key id, so only the id changes; algorithm and signature bytes stay as
    // they were.
    std::copy_n(src.begin() + 2, 8, sig.begin() + 2);
    std::string encoded(sodium_base64_encoded_len(sig_len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), sig.data(), sig_len,
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();
    std::string out = signature;
    // The first occurrence of the old line's text is the signature line itself.
    out.replace(out.find(a_line), a_line.size(), encoded);
    return out;
  };
  auto manifest_text = [&](const std::string& text) {
    server_.put_file(ReleaseServer::kManifestPath, text);
  };
  // 300 KiB of the byte 7, past the 256 KiB package cap set above.
  Bytes big(300 * 1024, 7);
  // The good signature of `other`, its package answered as `route` says.
  auto served_as = [&](nlohmann::json route) {
    // route is copied into the closure; the rest is captured by reference and read when the case
    // runs.
    return [&, route] {
      publish_signed(server_.sign(other), other);
      server_.set_routes({{"/packages/" + name, route}});
    };
  };
  // A correctly signed manifest of `other`, changed by `edit`.
  auto edited_manifest = [&](std::function<void(nlohmann::json&, nlohmann::json & entry)> edit) {
    // The signature is made when the case runs, after the routes were reset.
    return [&, edit] {
      auto manifest = server_.manifest("1.3.0", name, server_.sign(other));
      edit(manifest, manifest["platforms"][std::string(this_platform())]);
      server_.put_manifest(manifest);
    };
  };

  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* expected;  // a part of the failure text
    // Whether "update://available" comes first: not when the manifest alone shows the fault.
    bool announced = false;
  };
  const Case cases[] = {
      {"flipped byte",
       [&] {
         Bytes flipped = other;
         // Flipping one bit keeps size and form but breaks the signature over the bytes.
         flipped[flipped.size() / 2] ^= 0x01;
         publish_signed(server_.sign(other), flipped);
       },
       "签名校验失败", true},
      {"another key", [&] { publish_signed(server_.sign(other, 1), other); }, "密钥 ID"},
      {"another key under our key id",
       [&] {
         // Key 1's signature is relabelled with key 0's id, so the id check passes and a later
         // check must refuse it.
         publish_signed(with_key_id_of(server_.sign(other, 1), server_.sign(other, 0)), other);
       },
       "可信注释校验失败"},
      {"legacy signature", [&] { publish_signed(server_.sign(other, 0, true), other); }, "旧式"},
      {"wrong key id",
       [&] {
         // Key 0's signature carries key 1's id, so the id no longer matches the configured key.
         publish_signed(with_key_id_of(server_.sign(other, 0), server_.sign(other, 1)), other);
       },
       "密钥 ID"},
      {"tampered trusted comment",
       [&] {
         std::string signature = server_.sign(other);
         // 18 is the length of "\ntrusted comment: ", so the 'x' goes at the start of the comment
         // text and the global signature no longer covers it.
         const size_t at = signature.find("\ntrusted comment: ") + 18;
         signature.insert(signature.begin() + static_cast<std::ptrdiff_t>(at), 'x');
         publish_signed(signature, other);
       },
       "可信注释"},
      {"signature of another version",
       [&] { publish_signed(server_.sign(other, 0, false, "1.1.0"), other); },
       "没有写明版本 1.3.0"},
      {"signature for another platform",
       [&] { publish_signed(server_.sign(other, 0, false, "1.3.0", "windows-x86_64"), other); },
       "没有写明平台"},
      {"redirect to http",
       [&] {
         publish_signed(server_.sign(other), other);
         server_.set_routes({{"/packages/" + name,
                              {{"redirect", fmt::format("http://127.0.0.1:{}/packages/{}",
                                                        server_.port(), name)}}}});
       },
       "http", true},
      {"six redirects",
       [&] {
         publish_signed(server_.sign(other), other);
         server_.set_routes(redirect_chain(server_, "/packages/" + name, 6));
       },
       "redirect", true},
      {"oversize Content-Length", served_as({{"announce", 256 * 1024 + 1}}), "超过大小上限", true},
      {"body past the cap",
       [&] {
         // The buffer is correctly signed, so only the size cap can refuse it; without a length
         // that must happen while reading.
         publish_signed(server_.sign(big), big);
         server_.set_routes({{"/packages/" + name, {{"length", "none"}}}});
       },
       "超过大小上限", true},
      {"manifest past its cap",
       [&] {
         // 2 << 20 is 2 097 152 spaces, twice the 1 MiB manifest cap, served without a length.
         manifest_text(std::string(2 << 20, ' '));
         server_.set_routes({{ReleaseServer::kManifestPath, {{"length", "none"}}}});
       },
       "更新清单失败: 超过大小上限 1 MiB"},
      {"truncated body", served_as({{"length", "truncate"}}), "下载安装包失败", true},
      {"stalled body", served_as({{"stall", 10}}), "速度过慢", true},
      {"package 404", served_as({{"status", 404}}), "HTTP 404", true},
      {"manifest 404",
       [&] {
         server_.set_routes({{ReleaseServer::kManifestPath, {{"status", 404}}}});
       },
       "HTTP 404"},
      {"unreachable package port", edited_manifest([](auto&, auto& entry) {
         entry["url"] = "https://127.0.0.1:1/packages/x.tar.gz";
       }),
       "下载安装包失败", true},
      {"manifest not JSON", [&] { manifest_text("<html>not json</html>"); }, "不是 JSON"},
      {"manifest without version",
       edited_manifest([](auto& manifest, auto&) { manifest.erase("version"); }),
       "缺少字段 \"version\""},
      {"manifest without signature",
       edited_manifest([](auto&, auto& entry) { entry.erase("signature"); }),
       "缺少字段 \"signature\""},
      {"manifest without this platform",
       [&] {
         // The only platform is another one, so this build's entry is missing.
         server_.put_manifest(
             {{"version", "1.3.0"}, {"platforms", {{"other-os", {{"url", "https://x/y"}}}}}});
       },
       "没有本平台"},
      {"unparsable version",
       edited_manifest([](auto& manifest, auto&) { manifest["version"] = "1.3"; }), "版本号无效"},
      {"http package address",
       edited_manifest([](auto&, auto& entry) { entry["url"] = "http://127.0.0.1/x.tar.gz"; }),
       "不是 https"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes are cleared first, so a route of an earlier case cannot leak into this one.
    server_.set_routes(nlohmann::json::object());
    c.arrange();
    // Counts are taken before the check, so each case is judged by the difference.
    const size_t errors = a.count(std::string(event::kUpdateError));
    const size_t announced = a.count(std::string(event::kUpdateAvailable));
    ::testing::internal::CaptureStderr();
    const auto answer = a.invoke("check_update_cmd");
    const auto captured = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    const auto events = a.host().events(std::string(event::kUpdateError));
    // Exactly one new error per refusal.
    ASSERT_EQ(events.size(), errors + 1);
    const std::string text = events.back().get<std::string>();
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // Exactly one stderr line, and it is the prefix followed by the same text the event carried.
    EXPECT_EQ(error_lines(captured), std::vector<std::string>{std::string(kErrorLine) + text});
    // Still one ready event: no refusal replaced the package pending since the first check.
    EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 1u);
    // A manifest-only fault is found before the announcement; the others announce first and fail
    // during the download.
    EXPECT_EQ(a.count(std::string(event::kUpdateAvailable)), announced + (c.announced ? 1 : 0));
  }

  // The package of the first check is still the one pending: installed without a request.
  server_.set_routes(nlohmann::json::object());
  const size_t requests = server_.requests().size();
  a.start_install();
  ASSERT_TRUE(a.wait_for_restart());
  EXPECT_EQ(server_.requests().size(), requests);
  // The installed program is the one from the first check.
  EXPECT_EQ(installed("kuvra_monitor"), "new program good");
}

// A server that keeps a transfer alive by dripping: the manifest has an overall limit, the
// package a minimum rate and an overall limit in proportion to its cap. Each gives up with its
// own text, and the check answers.
TEST_F(UpdateFlow, ASlowServerIsGivenUpWithATextSayingWhy) {
  const Bytes package = new_program_package("slow");
  const std::string package_path = "/packages/kuvra_monitor.tar.gz";
  struct Case {
    const char* name;
    std::string path;
    nlohmann::json route;
    std::function<void(UpdaterOptions&)> limits;
    std::string expected;
  };
  // Shrinks the low-speed window to 1 s so a dripping package is judged quickly.
  auto one_second_windows = [](UpdaterOptions& o) {
    o.http.low_speed_time = std::chrono::seconds(1);
  };
  // The floor in the second case works out to size / 8280 bytes a second; a 165 600-byte package,
  // for one, gives 20.
  const Case cases[] = {
      {"manifest dripping",
       ReleaseServer::kManifestPath,
       {{"drip", {1, 0.5}}},
       [](UpdaterOptions& o) { o.manifest_time_limit = std::chrono::seconds(2); },
       "下载更新清单失败: 超过 2 秒仍未下载完成"},
      // The announced size within the 69 minutes of the default cap needs size / 4140 s; half of
      // that is the floor.
      {"package dripping",
       package_path,
       {{"drip", {1, 0.5}}},
       one_second_windows,
       fmt::format("下载安装包失败: 速度过慢，1 秒内平均每秒不到 {} 字节",
                   package.size() * 1000 / (2 * 4'140'000))},
      {"package dripping without a length",
       package_path,
       {{"drip", {1, 0.5}}, {"length", "none"}},
       one_second_windows,
       "下载安装包失败: 速度过慢，1 秒内平均每秒不到 4 KiB"},
      // 32 KiB a second keeps above the minimum, but a cap of 256 KiB planned at 128 KiB a second
      // gives the package 2 s, less than its 150 kB need.
      {"package steady but slow",
       package_path,
       {{"drip", {8 * 1024, 0.25}}},
       [](UpdaterOptions& o) {
         o.http.low_speed_time = std::chrono::seconds(1);
         o.package_min_rate = 4 * 1024;
         o.package_cap = 256 * 1024;
         o.package_plan_rate = 128 * 1024;
       },
       "下载安装包失败: 超过 2 秒仍未下载完成"},
  };
  server_.publish("1.1.0", package);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the path of the case is slowed; the other is served normally.
    server_.set_routes({{c.path, c.route}});
    UpdateApp::Options options;
    c.limits(options.updater);
    // A new app per case, built with that case's limits.
    auto& a = app(std::move(options));
    ::testing::internal::CaptureStderr();
    // The 20 s wait bounds the test should a limit not trip.
    const auto answer = a.invoke("check_update_cmd", std::chrono::seconds(20));
    const auto captured = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer) << answer.error();
    const auto errors = a.host().events(std::string(event::kUpdateError));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front(), Json(c.expected));
    EXPECT_EQ(error_lines(captured),
              std::vector<std::string>{std::string(kErrorLine) + c.expected});
    // No ready event after the refusal.
    EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 0u);
  }
}

// Slow links that bring the package well within the overall limit pass, stalls included, and the
// pace is counted from the finished TLS handshake: a slow handshake is the connect time-out's.
TEST_F(UpdateFlow, ASlowLinkThatBringsThePackageInTimeIsNotGivenUp) {
  // About 40 kB: some 5 s at 8 KiB a second.
  server_.publish("1.1.0", new_program_package("slow link", 40'000));
  const std::string package_path = "/packages/kuvra_monitor.tar.gz";
  struct Case {
    const char* name;
    nlohmann::json routes;
    std::chrono::milliseconds window;
  };
  // The last case has no package route; its 2 s handshakes pass only if the 1 s window starts once
  // the handshake is done.
  const Case cases[] = {
      {"steady 8 KiB a second",
       {{package_path, {{"drip", {2048, 0.25}}}}},
       std::chrono::seconds(3)},
      {"8 KiB a second, stalled for 1 s after every 2 s",
       {{package_path, {{"drip", {2048, 0.25}}, {"stalls", {8, 1}}}}},
       std::chrono::seconds(3)},
      {"TLS handshakes of 2 s", {{"handshake_delay", 2}}, std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_routes(c.routes);
    UpdateApp::Options options;
    // Each case sets its own window for judging the pace.
    options.updater.http.low_speed_time = c.window;
    auto& a = app(std::move(options));
    const auto answer = a.invoke("check_update_cmd", std::chrono::seconds(60));
    ASSERT_TRUE(answer) << answer.error();
    const auto errors = a.host().events(std::string(event::kUpdateError));
    // front() is evaluated only when the expectation fails, that is when an error exists.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 1u);
  }
}

TEST_F(UpdateFlow, AnUntrustedServerCertificateIsRefused) {
  UpdateApp::Options options;
  auto& a = app(std::move(options));
  server_.publish("1.1.0", new_program_package("c"));
  // The same server, checked against the system's CA store only.
  shell::ShellConfig config = a.handle().config();
  auto component =
      std::static_pointer_cast<UpdaterComponent>(make_updater_component(config.updater, {}));
  auto updater = Updater::create(*component, a.handle());
  ASSERT_TRUE(updater) << updater.error();
  // check() is called directly, so the refusal comes back as its Result rather than as events.
  const auto found = updater->check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().find("下载更新清单失败"), std::string::npos) << found.error();
}

TEST_F(UpdateFlow, AnUnreachableEndpointAtStartUpGivesOneLineAndOneError) {
  UpdateApp::Options options;
  options.endpoint = "https://127.0.0.1:1/ulvo_monitor/latest.json";
  auto& a = app(std::move(options));
  ::testing::internal::CaptureStderr();
  // The check runs after its 10 ms delay outside this call, so the test waits for the error event.
  startup_update_check(a.handle(), a.pending(), std::chrono::milliseconds(10));
  const auto error =
      a.host().wait_for_event(std::string(event::kUpdateError), 1, std::chrono::seconds(30));
  const auto captured = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(error);
  EXPECT_NE(error->get<std::string>().find("下载更新清单失败"), std::string::npos);
  EXPECT_EQ(error_lines(captured),
            std::vector<std::string>{std::string(kErrorLine) + error->get<std::string>()});
  // The error is the only update event sent.
  EXPECT_EQ(update_event_count(a), 1u);
}

TEST_F(UpdateFlow, TheStartUpCheckDownloadsAfterItsDelay) {
  server_.publish("1.1.0", new_program_package("d"));
  auto& a = app();
  startup_update_check(a.handle(), a.pending(), std::chrono::milliseconds(10));
  ASSERT_TRUE(
      a.host().wait_for_event(std::string(event::kUpdateReady), 1, std::chrono::seconds(30)));
  EXPECT_EQ(a.count(std::string(event::kUpdateAvailable)), 1u);
}

TEST_F(UpdateFlow, AnAppClosedBeforeTheStartUpDelayEndsChecksNothing) {
  server_.publish("1.1.0", new_program_package("h"));
  {
    UpdateApp::Options options;
    options.install_dir = program_;
    UpdateApp closing(server_, std::move(options));
    // Given the default delay, the closing app is destroyed before it ends, so the server sees no
    // request at all.
    startup_update_check(closing.handle(), closing.pending());
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdateFlow, InstallWithNothingPendingDownloadsWithProgressOnlyAndSwapsTheFiles) {
  const Bytes package = new_program_package("e");
  server_.publish("1.1.0", package);
  auto& a = app();
  // With nothing pending, the install fetches manifest and package itself and announces only
  // progress.
  a.start_install();
  ASSERT_TRUE(a.wait_for_restart());
  EXPECT_EQ(progress(a).sum, package.size());
  EXPECT_EQ(a.count(std::string(event::kUpdateAvailable)), 0u);
  EXPECT_EQ(a.count(std::string(event::kUpdateReady)), 0u);
  EXPECT_EQ(a.count(std::string(event::kUpdateError)), 0u);
  EXPECT_EQ(installed("kuvra_monitor"), "new program e");
  // The old library is gone and the new one present, while the log inside the program folder keeps
  // its content.
  EXPECT_FALSE(fs::exists(program_ / "lib" / "libold.so"));
  EXPECT_TRUE(fs::exists(program_ / "lib" / "libnew.so"));
  EXPECT_EQ(installed("logs/ulvo-monitor.log"), "kept");
  // Nothing of the install is left beside the program folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// A second "install_update" while the first one downloads is turned away at once; the first
// installs and restarts once.
TEST_F(UpdateFlow, ASecondInstallWhileOneRunsIsRejected) {
  const Bytes package = new_program_package("once");
  server_.publish("1.1.0", package);
  // About a second for the whole package, so the first install is still downloading.
  server_.set_routes({{"/packages/kuvra_monitor.tar.gz", {{"drip", {16 * 1024, 0.1}}}}});
  auto& a = app();
  // The first progress event shows the download is under way before the second install is sent.
  a.start_install();
  ASSERT_TRUE(
      a.host().wait_for_event(std::string(event::kUpdateProgress), 1, std::chrono::seconds(20)));
  // Sent while the first install is still downloading; it is rejected at once.
  const auto second = a.invoke("install_update", std::chrono::seconds(20));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "正在安装更新，请稍候");
  ASSERT_TRUE(a.wait_for_restart());
  EXPECT_EQ(installed("kuvra_monitor"), "new program once");
  EXPECT_EQ(progress(a).sum, package.size()) << "one download only";
  const auto requests = server_.requests();
  // The package was requested only once, by the first install.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/packages/kuvra_monitor.tar.gz"), 1);
  EXPECT_EQ(a.restarts(), 1);
}

// The window closed while an install is inside its swap: the exit lets the swap end, and the
// install then does not start the program again behind the closed window; it says so instead.
TEST_F(UpdateFlow, AnInstallThatEndsAfterTheWindowClosedDoesNotRestart) {
  std::atomic<bool> at_gate{false};
  UpdateApp::Options options;
  // At swap step 1 the hook raises the gate and holds the install inside its swap.
  options.updater.before_swap_step = [&](int step) {
    // Other steps pass straight through.
    if (step != 1) return;
    at_gate = true;
    // Held inside the swap until the exit waits for it.
    while (swap_waiters() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  auto& a = app(std::move(options));
  server_.publish("1.1.0", new_program_package("closing"));
  // The test spins until the install is held inside its swap.
  const std::string id = a.start_install();
  while (!at_gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // What the exit handler does.
  close_updates(*a.pending());
  // The held swap ends once close_updates has been called and a waiter exists, so the wait returns
  // true.
  EXPECT_EQ(wait_for_swaps(std::chrono::seconds(60)), true);
  // The install still replies, with a text saying the new version runs at the next start.
  const auto reply = a.host().wait_for_reply(id, std::chrono::seconds(60));
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["error"], "更新已安装，本程序正在退出，下次启动即为新版本");
  // No restart after the window closed, yet the files were swapped.
  EXPECT_EQ(a.restarts(), 0);
  EXPECT_EQ(installed("kuvra_monitor"), "new program closing");
}

TEST_F(UpdateFlow, InstallRejectsWhenNothingNewerIsPublished) {
  // The published version equals the app's 1.0.0, so nothing is newer.
  server_.publish("1.0.0", new_program_package("f"));
  auto& a = app();
  ::testing::internal::CaptureStderr();
  const auto answer = a.invoke("install_update");
  const auto captured = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  // The rejection is the only outcome: no events and no stderr line.
  EXPECT_EQ(answer.error(), "已是最新版本");
  EXPECT_EQ(update_event_count(a), 0u);
  EXPECT_TRUE(error_lines(captured).empty());
  EXPECT_EQ(a.restarts(), 0);
}

TEST_F(UpdateFlow, AfterAFailedInstallTheNextOneDownloadsAgain) {
  // A correctly signed package that the installer refuses.
  server_.publish("1.1.0", make_tar_gz({{"kuvra_monitor", "new"}, {"../escaped", "x"}}));
  auto& a = app();
  ASSERT_TRUE(a.invoke("check_update_cmd"));
  ASSERT_EQ(a.count(std::string(event::kUpdateReady)), 1u);
  // The whole temporary folder is recorded, so the failed install can be shown to have changed
  // nothing.
  const auto before = snapshot(dir_.path());
  ::testing::internal::CaptureStderr();
  const auto failed = a.invoke("install_update");
  const auto captured = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  // The refusal names the entry that leaves the folder.
  EXPECT_NE(failed.error().find("越出目录"), std::string::npos) << failed.error();
  EXPECT_TRUE(error_lines(captured).empty()) << "an install failure is only its rejection";
  EXPECT_EQ(a.count(std::string(event::kUpdateError)), 0u);
  EXPECT_EQ(snapshot(dir_.path()), before);

  const Bytes good = new_program_package("g");
  // The same version again, now a good package; the failed install left nothing pending, so this
  // one downloads.
  server_.publish("1.1.0", good);
  const size_t requests = server_.requests().size();
  // Pieces already seen are skipped, so only the new download's chunks are summed.
  const size_t pieces = progress(a).pieces;
  a.start_install();
  ASSERT_TRUE(a.wait_for_restart());
  EXPECT_EQ(server_.requests().size(), requests + 2);  // the manifest and the package
  EXPECT_EQ(progress(a, pieces).sum, good.size());
  EXPECT_EQ(installed("kuvra_monitor"), "new program g");
}

TEST_F(UpdateFlow, WithoutAnUpdaterComponentTheCheckIsSilent) {
  auto host = std::make_shared<shell::HeadlessHost>();
  // An empty endpoint and key give no updater component.
  shell::UpdaterSettings none{
      .endpoints = {""}, .public_key = "", .windows_install_mode = "passive"};
  EXPECT_EQ(make_updater_component(none), nullptr);
  static const shell::testing::FixtureAssets assets{{{"/index.html", "x"}}};
  // The app is built without an updater component.
  auto built = shell::AppBuilder().build(shell::build_app_context(assets.table()), host);
  ASSERT_TRUE(built);
  auto pending = make_pending_update();
  ::testing::internal::CaptureStderr();
  // With no component the check and download write nothing to stderr and send the page nothing.
  check_and_download_update(built->handle(), *pending);
  EXPECT_TRUE(::testing::internal::GetCapturedStderr().empty());
  EXPECT_TRUE(host->page_messages().empty());
}

}  // namespace
}  // namespace kuvra::app::update::testing
