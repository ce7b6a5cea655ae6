/*
 * Tests challenge-response authentication over a scripted transport that replays canned frames
 * after given delays and records every clear, write and read. authenticate writes a challenge
 * request, XORs the first four challenge bytes with the key, and sends that response up to three
 * times. Input is cleared before each write, and a verdict is read with a 500 ms timeout after it.
 * ulvo_handshake runs it with a key that may have failed to load. load_auth_key prefers the
 * environment value over a per-user file, whose path auth_key_sources takes from XDG_CONFIG_HOME
 * or HOME.
 */
#include "protocol/ulvo/auth.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scripted_transport.hpp"
#include "test_bytes.hpp"

namespace kuvra::protocol {
namespace {
using testing::command_frame;
using testing::data_frame;
using testing::hex;
using testing::kScriptedTimeout;
using testing::ScriptedFrame;
using testing::ScriptedTransport;
using testing::to_hex;

// A test key of our own; the devices' key is a per-user setting that never enters the sources.
const Bytes kTestKey = hex("11 22 33 44");
// The challenge request on the wire, which every test expects as the first write.
const Bytes kChallengeRequest = hex("AA 04 FF 01 01 62");

// Builds the device's replies: command 0x01 carries the challenge and 0x02 the verdict.
Bytes challenge_reply(std::string_view payload) { return command_frame(0x01, payload); }
Bytes verdict(std::string_view payload) { return command_frame(0x02, payload); }
// The expected response write for a four-byte response, built with the library's own request
// builder.
Bytes response_request(std::string_view payload) {
  return auth_request(AUTH_RESPONSE, hex(payload));
}

// A0^11=B1, B0^22=92, C0^33=F3 and D0^44=94 give the response B1 92 F3 94. The scripted delays of
// 20 and 30 ms add up to the clock's 50.
TEST(Authenticate, AnswersTheChallengeXoredWithTheKey) {
  ScriptedTransport link;
  link.reply({{challenge_reply("A0 B0 C0 D0 EE FF"), 20}});  // bytes after the fourth are unused
  link.reply({{verdict("00"), 30}});
  const auto accepted = authenticate(link, kTestKey);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(link.writes(),
            (std::vector<Bytes>{kChallengeRequest, response_request("B1 92 F3 94")}));
  EXPECT_EQ(to_hex(link.writes()[1]).substr(0, 14), "AA 08 FF 05 02");
  // Each write is preceded by clearing pending input and followed by a read with a 500 ms timeout.
  EXPECT_EQ(link.calls()[0], "clear");
  EXPECT_EQ(link.calls()[2], "read 500");
  EXPECT_EQ(link.calls()[3], "clear");
  EXPECT_EQ(link.now_ms(), 50u);
}

// One whole exchange byte for byte in both directions, written out here rather than built with
// the frame builders under test: challenge A0 B0 C0 D0 with the key 11 22 33 44, a rejection, then
// the acceptance of the same response.
TEST(Authenticate, AWholeExchangeOnTheWire) {
  ScriptedTransport link;
  // A rejecting verdict followed by an accepting one makes the same response go out twice.
  link.reply({{hex("55 08 80 05 01 A0 B0 C0 D0 6B"), 0}});
  link.reply({{hex("55 05 80 02 02 01 90"), 0}});
  link.reply({{hex("55 05 80 02 02 00 A1"), 0}});
  const auto accepted = authenticate(link, kTestKey);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_TRUE(*accepted);
  EXPECT_EQ(link.calls(),
            (std::vector<std::string>{"clear", "write AA 04 FF 01 01 62", "read 500", "clear",
                                      "write AA 08 FF 05 02 B1 92 F3 94 96", "read 500", "clear",
                                      "write AA 08 FF 05 02 B1 92 F3 94 96", "read 500"}));
}

// No new challenge is requested between attempts. Verdict 01 and an empty verdict both reject, and
// 00 on the third attempt accepts.
TEST(Authenticate, RetriesTheSameResponseUpToThreeTimes) {
  ScriptedTransport link;
  link.reply({{challenge_reply("00 00 00 00"), 0}});
  link.reply({{verdict("01"), 0}});
  link.reply({{verdict(""), 0}});  // an empty verdict is a rejection too
  link.reply({{verdict("00"), 0}});
  ASSERT_TRUE(authenticate(link, kTestKey).has_value());
  const Bytes response = response_request("11 22 33 44");
  EXPECT_EQ(link.writes(), (std::vector<Bytes>{kChallengeRequest, response, response, response}));
  EXPECT_EQ(link.calls(),
            (std::vector<std::string>{"clear", "write AA 04 FF 01 01 62", "read 500", "clear",
                                      "write " + to_hex(response), "read 500", "clear",
                                      "write " + to_hex(response), "read 500", "clear",
                                      "write " + to_hex(response), "read 500"}));
}

// After the challenge, the only reply is garbled and arrives at once, and the last two responses
// get nothing. That makes four writes and two full 500 ms timeouts on top of the challenge's 100
// ms.
TEST(Authenticate, SilentDeviceFailsAfterThreeResponses) {
  ScriptedTransport link;
  link.reply({{challenge_reply("01 02 03 04"), 100}});
  link.reply({{hex("55 05 80 02 02 00 00"), 0}});  // a bad CRC counts as no answer
  const auto result = authenticate(link, kTestKey);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Authentication failed after retries");
  EXPECT_EQ(link.writes().size(), 4u);
  EXPECT_EQ(link.now_ms(), 100u + 500u + 500u);  // the garbled answer came at once
}

// One way the challenge step can fail, with its scripted replies and the exact error text
// expected.
struct ChallengeFailure {
  const char* name;
  std::vector<ScriptedFrame> reply;
  const char* error;
};

// A short, malformed or missing challenge ends authentication without any response, so only the
// challenge request is written. With no reply at all, the transport's own timeout text comes back.
TEST(Authenticate, ChallengeFailuresEndAtOnce) {
  const ChallengeFailure cases[] = {
      {"three challenge bytes", {{challenge_reply("01 02 03"), 0}}, "Challenge response too short"},
      {"malformed challenge",
       {{hex("55 03 80 00 D2"), 0}},
       "Challenge parse error: Packet too short: 5"},
      {"no challenge", {}, kScriptedTimeout},
  };
  for (const auto& c : cases) {
    ScriptedTransport link;
    link.reply(c.reply);
    const auto result = authenticate(link, kTestKey);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
    EXPECT_EQ(link.writes().size(), 1u) << c.name;
  }
}

TEST(Authenticate, WriteErrorOnAResponseEndsTheExchange) {
  ScriptedTransport link;
  // The first response gets no verdict and times out, then a scripted write fails. Its error text
  // comes back unchanged, and no write follows it.
  link.reply({{challenge_reply("01 02 03 04"), 0}}).fail_write(2, "写入失败");
  EXPECT_EQ(authenticate(link, kTestKey).error(), "写入失败");
  EXPECT_EQ(link.writes().size(), 3u);
}

// A one-byte key acts as 0F 00 00 00, so only the first challenge byte changes (A0^0F=AF). The
// challenge arrives in a data frame here, which is accepted too.
TEST(Authenticate, ShortKeyIsPaddedWithZeros) {
  ScriptedTransport link;
  link.reply({{data_frame(0x10, "A0 B0 C0 D0"), 0}}).reply({{verdict("00"), 0}});
  ASSERT_TRUE(authenticate(link, hex("0F")).has_value());
  EXPECT_EQ(link.writes()[1], response_request("AF B0 C0 D0"));
}

// A key that failed to load fails the handshake before any transport call, even a clear.
TEST(UlvoHandshake, WithoutAKeySendsNothing) {
  ScriptedTransport link;
  const Result<AuthKey> missing = fail("未配置 ULVO 认证密钥");
  EXPECT_FALSE(ulvo_handshake(link, missing));
  EXPECT_TRUE(link.calls().empty());
}

// With a zero challenge, the response equals the key. The rejecting transport scripts no verdict,
// so every attempt times out and the handshake reports false.
TEST(UlvoHandshake, UsesTheGivenKey) {
  ScriptedTransport link;
  link.reply({{challenge_reply("00 00 00 00"), 0}}).reply({{verdict("00"), 0}});
  EXPECT_TRUE(ulvo_handshake(link, *AuthKey::from_hex("11223344")));
  EXPECT_EQ(link.writes()[1], response_request("11 22 33 44"));

  ScriptedTransport rejecting;
  rejecting.reply({{challenge_reply("00 00 00 00"), 0}});
  EXPECT_FALSE(ulvo_handshake(rejecting, *AuthKey::from_hex("11223344")));
}

// Renders a key as spaced upper-case hex, or its error prefixed with "error: ", so both outcomes
// compare as strings.
std::string key_hex(const Result<AuthKey>& key) {
  if (!key) return "error: " + key.error();
  return to_hex(Bytes(key->bytes().begin(), key->bytes().end()));
}

// Case folds to upper. An empty string, seven or nine digits, a non-hex letter, a 0x prefix or a
// leading blank is refused.
TEST(AuthKeyText, ExactlyEightHexDigits) {
  EXPECT_EQ(key_hex(*AuthKey::from_hex("0a1B2c3D")), "0A 1B 2C 3D");
  for (const char* bad : {"", "0A1B2C3", "0A1B2C3D4", "0A1B2C3G", "0x1B2C3D", " A1B2C3D"}) {
    EXPECT_FALSE(AuthKey::from_hex(bad).has_value()) << bad;
  }
}

// Gives each test a fresh directory from mkdtemp under /tmp and removes it afterwards.
class LoadAuthKey : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kuvra-key-XXXXXX";
    root = mkdtemp(pattern);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // Writes root/kuvra/ulvo_auth_key, creating its directories first, and returns the path.
  std::filesystem::path write_key_file(const std::string& content) {
    const auto file = root / "kuvra" / "ulvo_auth_key";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << content;
    return file;
  }
  std::filesystem::path root;
};

// The environment value wins even when the file holds a valid key, and the file's trailing newline
// is accepted.
TEST_F(LoadAuthKey, EnvironmentFirstThenFile) {
  const auto file = write_key_file("a1b2c3d4\n");
  EXPECT_EQ(key_hex(load_auth_key({"11223344", file})), "11 22 33 44");
  EXPECT_EQ(key_hex(load_auth_key({std::nullopt, file})), "A1 B2 C3 D4");
}

// A missing file is named in the error. Format errors for the environment and for the file do not
// repeat the offending digits.
TEST_F(LoadAuthKey, ProblemsAreExplainedWithoutQuotingTheKey) {
  const auto missing = load_auth_key({std::nullopt, root / "kuvra" / "ulvo_auth_key"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("未配置 ULVO 认证密钥"), std::string::npos);
  EXPECT_NE(missing.error().find((root / "kuvra" / "ulvo_auth_key").string()), std::string::npos);

  const auto bad_environment = load_auth_key({"1122334Z", root});
  ASSERT_FALSE(bad_environment.has_value());
  EXPECT_EQ(bad_environment.error(), "环境变量 ULVO_AUTH_KEY 格式无效：应为 8 位十六进制数字");

  const auto file = write_key_file("A1B2C3D4E5");
  const auto bad_file = load_auth_key({std::nullopt, file});
  ASSERT_FALSE(bad_file.has_value());
  EXPECT_NE(bad_file.error().find("格式无效"), std::string::npos);
  EXPECT_EQ(bad_file.error().find("A1B2"), std::string::npos);
}

// An absolute XDG_CONFIG_HOME becomes the config root. A relative one is ignored in favour of
// HOME/.config, which is checked only when HOME is set and non-empty, and the variable is restored
// afterwards.
TEST_F(LoadAuthKey, PerUserFileFollowsXdgConfigHome) {
  const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = saved_xdg ? saved_xdg : "";
  setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  EXPECT_EQ(auth_key_sources().file, root / "kuvra" / "ulvo_auth_key");
  setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(auth_key_sources().file,
              std::filesystem::path(home) / ".config" / "kuvra" / "ulvo_auth_key");
  }
  if (saved_xdg) {
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace kuvra::protocol
