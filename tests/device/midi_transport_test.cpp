// The MIDI link against tiny stand-ins with libsyxpipe's export names: port list parsing, error
// paths and the library's log set-up, without MIDI ports.
#include "device/midi_transport.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include "common/log.hpp"
#include "common/utf8_text.hpp"
#include "test_tree.hpp"

// The POSIX process environment. The spawn test copies it, minus two variables, to build its
// child's environment.
extern char** environ;

namespace kuvra::device {

// Lets gtest print an endpoint as "name (direction)" when an EXPECT_EQ on endpoint lists fails.
void PrintTo(const MidiEndpoint& e, std::ostream* os) {
  *os << e.name << " (" << e.direction << ")";
}

namespace {

using namespace std::chrono_literals;
using testing::TempTree;

// Runs the link against a copy of a fake libsyxpipe. The fake's fake_* exports set its results and
// port text and count its calls. The fixture reaches those exports through its own handle on the
// same file that search_dirs points the link at.
struct FakeSyxpipe : ::testing::Test {
  TempTree tree;
  std::optional<DynamicLibrary> fake;
  LinkOptions options;

  // Each variant gets a folder of its own: overwriting a mapped library would crash its users.
  void use(const char* variant) {
    // The variant's file stem names the folder, so FAKE_SYXPIPE and FAKE_SYXPIPE_NO_LOG land in
    // different folders. Each copy is still named libsyxpipe.so there, the name the link searches
    // for.
    const auto path = tree.copy(variant, std::filesystem::path(variant).stem() / "libsyxpipe.so");
    auto opened = DynamicLibrary::open(path);
    ASSERT_TRUE(opened) << opened.error();
    fake.emplace(std::move(*opened));
    options.search_dirs = [dir = path.parent_path()] {
      return std::vector<std::filesystem::path>{dir};
    };
  }
  void SetUp() override {
    // A value inherited from the shell would change the library's log level and break the log
    // expectations below.
    unsetenv("ULVO_MIDI_LOG");
    use(FAKE_SYXPIPE);
  }
  template <typename Fn>
  Fn fn(const char* name) {
    // A missing export is recorded as a test failure where the lookup happens, so the failing name
    // is reported.
    auto f = fake->function<Fn>(name);
    EXPECT_TRUE(f) << f.error();
    return *f;
  }
  void ports(const char* text) { fn<void (*)(const char*)>("fake_set_ports")(text); }
  // The three codes are answered by, in order, enumeration, opening the port pair and registering
  // the receive callback. Zero means success. They stay set until they are set again.
  void results(int e, int o, int r) { fn<void (*)(int, int, int)>("fake_set_results")(e, o, r); }
  int count(const char* name) { return fn<int (*)()>(name)(); }
};

TEST(ParsePortList, TableOfListings) {
  struct Case {
    const char* text;
    std::vector<MidiEndpoint> expected;
  };
  // Lines tagged IN or SRC become "MIDI IN". Any other tag, including DEST, a bare X, or a tag
  // that spells the wavetable synth's name, becomes "MIDI OUT". Untagged lines and empty names are
  // dropped. An entry whose name begins with the wavetable synth's name, in any letter case, is
  // dropped as well.
  const Case cases[] = {
      {"[IN 0] Port A\n[OUT 0] Port A\n[OUT 1] Microsoft GS Wavetable Synth\n",
       {{"Port A", "MIDI IN"}, {"Port A", "MIDI OUT"}}},
      {"[IN 2]\n[IN 3] no bracket end\nno bracket\n\n   \n[OUT 4]   Spaced  \n",
       {{"no bracket end", "MIDI IN"}, {"Spaced", "MIDI OUT"}}},
      {"", {}},
      {"[SRC 1] a\n[DEST 1] b\n[X] c\n[MICROSOFT GS WAVETABLE SYNTH 2] d\n",
       {{"a", "MIDI IN"}, {"b", "MIDI OUT"}, {"c", "MIDI OUT"}, {"d", "MIDI OUT"}}},
      {"[OUT 0] MICROSOFT GS WAVETABLE SYNTH (copy)\n[IN 0] 端口 一\r\n", {{"端口 一", "MIDI IN"}}},
      // White space is Unicode white space: ideographic, no-break and other wide spaces trim too.
      {"\u3000[IN 0]\u00A0端口 二\u3000\n\u2003\u0085\n[OUT 1]\u202F\u3000\n",
       {{"端口 二", "MIDI IN"}}},
  };
  // The listing text is streamed with each failure, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_port_list(c.text), c.expected) << c.text;
}

TEST(Utf8Lossy, OneReplacementPerIllFormedSequence) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  // Each ill-formed run becomes one U+FFFD if its bytes form a valid prefix of some sequence.
  // Otherwise each byte gets its own U+FFFD. Examples: E4 B8 gives one, C0 AF gives two, the
  // surrogate ED A0 80 gives three, and F4 90 80 80, which is above U+10FFFF, gives four. A
  // well-formed four-byte sequence passes through unchanged.
  const Case cases[] = {
      {"Port \xE4\xB8", "Port \uFFFD"},        // a cut three-byte sequence
      {"\xE4\xB8 A", "\uFFFD A"},              // cut before ASCII
      {"\xF0\x9F\x8E", "\uFFFD"},              // a cut four-byte sequence
      {"\xC0\xAF", "\uFFFD\uFFFD"},            // no valid prefix: one per byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate is never a prefix
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\x80\xBF", "\uFFFD\uFFFD"},
      {"端口\xF0\x9F\x8E\xB9", "端口\xF0\x9F\x8E\xB9"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
}

TEST_F(FakeSyxpipe, EnumerateListsThePortsOrAnswersTheLibrarysCode) {
  ports("[IN 0] Port A\n[OUT 0] Port A\n");
  auto listed = midi_enumerate(options);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);

  // An enumeration code other than 0 becomes the error text, with the library's number quoted as
  // it is.
  results(6, 0, 0);
  auto failed = midi_enumerate(options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "SXEnumDevices 失败，错误码 6");
}

TEST_F(FakeSyxpipe, OpenErrorsLeaveTheLinkClosed) {
  MidiTransport link(options);
  // Closing a link that was never opened reports success and makes no library call.
  EXPECT_TRUE(midi_close(link));
  EXPECT_EQ(count("fake_close_calls"), 0) << "closing a never-opened link calls nothing";

  // The string_view carries 3 bytes with a NUL in the middle. The name is refused before any
  // library call, where a C string would have been cut to "a".
  auto nul = midi_open(link, std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "设备名含非法字符");

  // A failed open leaves nothing to undo, so the close count stays at 0.
  results(0, 7, 0);
  auto busy = midi_open(link, "Port A");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "打开 MIDI 设备失败，错误码 7");
  EXPECT_FALSE(link.is_open());
  EXPECT_EQ(count("fake_close_calls"), 0);
}

TEST_F(FakeSyxpipe, AFailedCallbackRegistrationClosesThePairAgain) {
  MidiTransport link(options);
  // Registration fails after the pair opened. The link closes the pair itself (one close call) and
  // reports the registration code.
  results(0, 0, 3);
  auto opened = midi_open(link, "Port A");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "注册 MIDI 接收回调失败，错误码 3");
  EXPECT_FALSE(link.is_open());
  EXPECT_EQ(count("fake_close_calls"), 1);

  // Resetting the codes shows the link still opens normally afterwards. The second close brings
  // the count to 2.
  results(0, 0, 0);
  EXPECT_TRUE(midi_open(link, "Port A"));
  EXPECT_TRUE(link.is_open());
  EXPECT_TRUE(midi_close(link));
  EXPECT_EQ(count("fake_close_calls"), 2);
}

// A close that cannot take the gate in time still reaches the library: as soon as the gate frees,
// before anyone else gets in, so the next open finds the pair closed.
TEST_F(FakeSyxpipe, ACloseBehindABusyGateCompletesWhenTheGateFrees) {
  // The close waits at most this long for the library gate before it defers.
  options.gate_wait = 10ms;
  MidiTransport link(options);
  ASSERT_TRUE(midi_open(link, "Port A"));
  // Holding the gate here plays another user of the library being busy. acquire(0ms) takes it
  // without waiting because nothing else holds it.
  auto holder = library_gate(DeviceLibrary::Syxpipe).acquire(0ms);
  ASSERT_TRUE(holder);
  ::testing::internal::CaptureStderr();
  // The close still reports success and prints the deferral notice. The link reads as closed at
  // once, but the library's close has not run yet.
  EXPECT_TRUE(midi_close(link));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[midi] MIDI 库正被另一个操作占用，等待 10 ms 后仍未释放；关闭推迟到该库空闲时完成\n");
  EXPECT_FALSE(link.is_open());
  EXPECT_EQ(count("fake_close_calls"), 0);

  holder->release();
  // Releasing the gate runs the deferred close before anything else can take the gate. The
  // following open therefore finds the pair closed.
  EXPECT_EQ(count("fake_close_calls"), 1);
  EXPECT_TRUE(midi_open(link, "Port A"));
  EXPECT_TRUE(midi_close(link));
  EXPECT_EQ(count("fake_close_calls"), 2);
}

TEST_F(FakeSyxpipe, WritesAtMost512BytesInOneCall) {
  MidiTransport link(options);
  // Writing on a link that was never opened is refused before the library is called.
  auto unloaded = link.write_frame({0xAA});
  ASSERT_FALSE(unloaded);
  EXPECT_EQ(unloaded.error(), "MIDI 设备未连接");

  ASSERT_TRUE(midi_open(link, "Port A"));
  auto too_long = link.write_frame(Bytes(513, 1));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "数据超长: 513 > 512");
  // A frame that is too long is refused before the library call, so the fake's last write length
  // stays 0.
  EXPECT_EQ(count("fake_last_write"), 0) << "nothing is sent";
  EXPECT_TRUE(link.write_frame(Bytes(512, 1)));
  EXPECT_EQ(count("fake_last_write"), 512);
  // The library's code is quoted as it stands, negative codes included.
  for (const auto& [code, text] :
       {std::pair{5, "MIDI 发送失败，错误码 5"}, std::pair{-3, "MIDI 发送失败，错误码 -3"}}) {
    fn<void (*)(int)>("fake_set_write_result")(code);
    auto failed = link.write_frame({0xAA});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), text);
  }
  midi_close(link);
}

TEST_F(FakeSyxpipe, OpenAndCloseEmptyTheReceiveBuffer) {
  const Bytes stale{0x55, 0x04, 0x90};
  MidiTransport link(options);
  // midi_on_receive is the receive callback. It appends to the buffer that midi_rx_buffer returns,
  // whether or not a link is open. The open must clear these stale bytes.
  midi_on_receive(stale.data(), static_cast<std::uint32_t>(stale.size()));
  ASSERT_TRUE(midi_open(link, "Port A"));
  EXPECT_EQ(midi_rx_buffer().size(), 0u);
  midi_on_receive(stale.data(), static_cast<std::uint32_t>(stale.size()));
  // A null pointer adds nothing even with a nonzero length. The size stays 3, from the append just
  // before it.
  midi_on_receive(nullptr, 3);
  EXPECT_EQ(midi_rx_buffer().size(), 3u);
  EXPECT_TRUE(midi_close(link));
  EXPECT_EQ(midi_rx_buffer().size(), 0u);
}

TEST_F(FakeSyxpipe, NotFoundTextListsTheCandidates) {
  TempTree empty;
  // With an empty search folder, the error text names the library file and quotes every folder
  // that was searched.
  options.search_dirs = [&] { return std::vector<std::filesystem::path>{empty.root}; };
  auto listed = midi_enumerate(options);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(),
            "未找到 MIDI 库 (libsyxpipe.so)，已搜索目录: [\"" + empty.root.string() + "\"]");
}

TEST_F(FakeSyxpipe, LibraryLogFollowsUlvoMidiLog) {
  // With the variable unset, loading sets log level 0 and an empty log file path.
  ASSERT_TRUE(midi_enumerate(options));
  EXPECT_EQ(fn<int (*)()>("fake_log_level")(), 0);
  EXPECT_STREQ(fn<const char* (*)()>("fake_log_file")(), "");

  // Merely setting the variable, even to an empty value, turns logging on at level 3. The log file
  // is syxpipe.log in the program's log folder, and that folder is created.
  setenv("ULVO_MIDI_LOG", "", 1);
  ASSERT_TRUE(midi_enumerate(options));
  // Unset before the checks, so a failed assertion cannot leave logging on for later tests.
  unsetenv("ULVO_MIDI_LOG");
  EXPECT_EQ(fn<int (*)()>("fake_log_level")(), 3);
  const auto expected = log_file_path().parent_path() / "syxpipe.log";
  EXPECT_EQ(std::string(fn<const char* (*)()>("fake_log_file")()), expected.string());
  EXPECT_TRUE(std::filesystem::is_directory(expected.parent_path()));
}

// The program's log folder is made only when ULVO_MIDI_LOG asks for the library's log: without it
// no "logs" folder appears beside the program or under the temporary folder. Run in a process of
// its own, copied into a fresh folder, since the log path is resolved once per process.
TEST(MidiLibraryLog, LogsFolderOnlyWithUlvoMidiLog) {
  const struct {
    const char* name;
    const char* value;  // nullptr: unset
    bool folder;
  } cases[] = {{"unset", nullptr, false}, {"set and empty", "", true}, {"set", "1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // The probe is copied to app/, so the program's log folder, if one is made, appears as
    // app/logs.
    const std::string program = tree.copy(MIDI_LOG_PROBE, "app/kuvra_monitor").string();
    // The probe takes the library's folder, not the library's file, as its argument.
    const std::string library = tree.copy(FAKE_SYXPIPE, "lib/libsyxpipe.so").parent_path().string();
    std::vector<std::string> env;
    // The child gets the test's environment without these two variables, so only the case decides
    // them.
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("ULVO_MIDI_LOG=") && !entry.starts_with("TMPDIR="))
        env.push_back(entry);
    }
    // TMPDIR points into the tree, so a logs folder made under the temporary folder can be checked
    // on the last line of the loop.
    env.push_back("TMPDIR=" + (tree.root / "tmp").string());
    if (c.value) env.push_back(std::string("ULVO_MIDI_LOG=") + c.value);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(library.c_str()),
                    nullptr};
    pid_t pid = -1;
    // posix_spawn starts a new process, so the log path is resolved fresh for each case.
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The probe exits 0 only when the library loaded. Exit 1 means the load failed, and exit 2
    // means wrong arguments.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the library did not load";
    EXPECT_EQ(std::filesystem::exists(tree.root / "app" / "logs"), c.folder);
    EXPECT_EQ(std::filesystem::exists(tree.root / "app" / "logs" / "ulvo-monitor.log"), c.folder);
    EXPECT_FALSE(std::filesystem::exists(tree.root / "tmp" / "logs"));
  }
}

TEST_F(FakeSyxpipe, ALibraryWithoutLogExportsStillWorksAndWarnsAtEachLoad) {
  // This variant lacks the log exports, yet enumeration still succeeds.
  use(FAKE_SYXPIPE_NO_LOG);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(midi_enumerate(options));
  ASSERT_TRUE(midi_enumerate(options));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string warning =
      "[midi] 警告：厂商库未导出 SXSetLogLevel，无法关闭其回调内 printf——诊断版（带控制台）"
      "可能因此在关闭 MIDI 设备时卡死\n";
  // One warning per enumeration, two in all, so the warning is not printed just once per process.
  EXPECT_EQ(err, warning + warning);
}

}  // namespace
}  // namespace kuvra::device
