// Both device libraries against JACK servers of the test's own that come and go: a process that
// used the libraries leaves the server no client to clean up, a server that is gone lists nothing,
// a restarted server's devices are found again, and nothing of it reaches standard error untagged.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "miro_model.hpp"
#include "qs4410.h"
#include "sysex_jack_peer.hpp"
#include "syxpipe.h"
#include "test_jack_server.hpp"
#include "tools/devsim/child_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

bool jackd_installed() { return std::system("command -v jackd >/dev/null 2>&1") == 0; }

#define REQUIRE_JACKD() \
  if (!jackd_installed()) GTEST_SKIP() << "jackd is not installed (scripts/install-deps.sh)"

void use_server(const std::string& name) {
  setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  setenv("JACK_NO_START_SERVER", "1", 1);
}

// A listing's result code and text.
struct Listing {
  int32_t code;
  std::string text;
  bool operator==(const Listing&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Listing& listing) {
  return out << "{" << listing.code << ", \"" << listing.text << "\"}";
}

template <typename Enum>
Listing listing(Enum enumerate) {
  std::vector<char> text(8192, 'x');
  const int32_t code = enumerate(text.data(), 8192);
  return {code, text.data()};
}

Listing sx_enum() { return listing(&SXEnumDevices); }
Listing qs_enum() { return listing(&QSEnumDevices); }

std::string sx_list() {
  const Listing listed = sx_enum();
  EXPECT_EQ(listed.code, 0);
  return listed.text;
}

std::string qs_list() {
  const Listing listed = qs_enum();
  EXPECT_EQ(listed.code, 0);
  return listed.text;
}

// A listing that cannot reach the server: the library's code 2 and no text, never an empty list.
const Listing kUnreachable{2, ""};

bool lists(const std::string& text, const std::string& port) {
  return text.find("[IN ") != std::string::npos &&
         text.find("] " + port + "\n") != std::string::npos;
}

// Standard error of this process while it lives, kept in a file.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    const int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return jack_test::read_text(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

class JackLifecycle : public testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_JACKD();
    work_ = fs::temp_directory_path() / ("kuvra-jack-lifecycle-" + std::to_string(getpid()));
    fs::create_directories(work_);
    // The verbose server's clients write what it tells them on standard error by default.
    jack_set_info_function([](const char*) {});
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }

  fs::path work_;
};

// Each row ends a process that used both libraries in another way; the server must have seen every
// one of its clients closed, none left behind for it to remove.
TEST_F(JackLifecycle, AProcessThatUsedTheLibrariesLeavesNoClientBehind) {
  jack_test::TestJackServer server("libs-exit", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  const std::string port = "Exit Port";
  miro_sim::SysexJackPeer device(port, miro_sim::kTunnelOrder, miro_sim::kTunnelId,
                                 [](const Bytes&) { return std::vector<Bytes>{}; });
  struct Case {
    const char* steps;
    const char* end;
  } const cases[] = {{"list", "_exit"}, {"open-close", "_exit"}, {"open", "exit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.steps) + " then " + c.end);
    const size_t offset = server.log_text().size();
    const fs::path child_log = work_ / (std::string(c.steps) + ".log");
    const pid_t child = jack_test::spawn_logged(
        {LIBRARY_USER_PATH, SYXPIPE_PATH, QS4410_PATH, port, c.steps, c.end}, child_log);
    ASSERT_GT(child, 0);
    ASSERT_EQ(jack_test::wait_exit(child, 60s), 0) << jack_test::read_text(child_log);
    // The server handles a gone process's clients after its end: wait until it has let every
    // client of the process go, one way or the other.
    jack_test::ClientTally seen;
    for (auto deadline = std::chrono::steady_clock::now() + 40s;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      seen = jack_test::tally(server.log_text(), offset);
      if (seen.closed >= seen.opened.size()) break;
    }
    EXPECT_FALSE(seen.opened.empty());
    EXPECT_EQ(seen.closed, seen.opened.size()) << "opened " << jack_test::joined(seen.opened);
    EXPECT_TRUE(seen.killed.empty()) << "clients left behind: " << jack_test::joined(seen.killed)
                                     << " of " << jack_test::joined(seen.opened);
  }
}

// Payloads from libsyxpipe's receive callback, which runs on the JACK thread.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Bytes> payloads;
};
Inbox g_inbox;

void on_tunnel_payload(const uint8_t* data, uint32_t len) {
  std::lock_guard lock(g_inbox.mutex);
  g_inbox.payloads.emplace_back(data, data + len);
  g_inbox.cv.notify_all();
}

// A payload sent through libsyxpipe comes back from the echo device. A JACK client starved of CPU
// by the machine's load may lose a period's events, so a few attempts are allowed.
bool tunnel_echoes() {
  const Bytes payload{'E', 'C', 'H', 'O'};
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::unique_lock lock(g_inbox.mutex);
    g_inbox.payloads.clear();
    lock.unlock();
    if (SXWriteDataToDevice(payload.data(), 4, 1000) != 0) return false;
    lock.lock();
    if (g_inbox.cv.wait_for(lock, 1s, [] { return !g_inbox.payloads.empty(); }) &&
        g_inbox.payloads.front() == payload) {
      return true;
    }
  }
  return false;
}

bool miro_answers() {
  QSDeviceStatus status{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (QSReadStatus(&status) == 0) return status.soc == 87;
  }
  return false;
}

// The two simulated devices: an echo behind the MIDI tunnel and a MIRO device.
struct Devices {
  Devices(const std::string& tunnel, const std::string& miro)
      : echo(tunnel, miro_sim::kTunnelOrder, miro_sim::kTunnelId,
             [](const Bytes& payload) { return std::vector<Bytes>{payload}; }),
        model(std::make_shared<miro_sim::MiroModel>()),
        miro(miro, miro_sim::kMiroOrder, miro_sim::kMiroId,
             [m = model](const Bytes& report) { return m->handle(report); }) {}
  miro_sim::SysexJackPeer echo;
  std::shared_ptr<miro_sim::MiroModel> model;
  miro_sim::SysexJackPeer miro;
};

// The server dies under an open tunnel and comes back: at once a listing fails (it does not list
// nothing) and no port can be opened; once the server and the devices are back, both libraries
// find and reach them again.
TEST_F(JackLifecycle, DevicesAreFoundAgainAfterTheServerRestarts) {
  jack_test::TestJackServer server("libs-restart", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  SXSetLogLevel(0);
  QSSetLogLevel(0);
  const std::string tunnel = "Restart Tunnel", miro = "Tamiro Restart";
  const uint8_t miro_id = 0x7D;
  ASSERT_EQ(QSSetManufacturerId(&miro_id, 1), 0);

  auto devices = std::make_unique<Devices>(tunnel, miro);
  EXPECT_TRUE(lists(sx_list(), tunnel));
  EXPECT_TRUE(lists(qs_list(), miro));
  ASSERT_EQ(SXOpenDevice(tunnel.c_str()), 0);
  ASSERT_EQ(SXReadDataFromDevice(&on_tunnel_payload), 0);
  EXPECT_TRUE(tunnel_echoes());

  server.stop();
  devices.reset();
  {
    StderrCapture captured(work_ / "stderr.txt");
    EXPECT_EQ(sx_enum(), kUnreachable);
    EXPECT_EQ(qs_enum(), kUnreachable);
    EXPECT_EQ(QSOpenDevice(miro.c_str()), 2);
    EXPECT_EQ(SXCloseDevice(), 0);
    EXPECT_EQ(captured.text(), "");
  }

  ASSERT_TRUE(server.start()) << server.log_text();
  devices = std::make_unique<Devices>(tunnel, miro);
  EXPECT_TRUE(lists(sx_list(), tunnel));
  EXPECT_TRUE(lists(qs_list(), miro));
  ASSERT_EQ(SXOpenDevice(tunnel.c_str()), 0);
  ASSERT_EQ(SXReadDataFromDevice(&on_tunnel_payload), 0);
  EXPECT_TRUE(tunnel_echoes());
  ASSERT_EQ(QSOpenDevice(miro.c_str()), 0);
  EXPECT_TRUE(miro_answers());
  EXPECT_EQ(QSCloseDevice(), 0);
  EXPECT_EQ(SXCloseDevice(), 0);
}

// A listing asks nothing of the server that a busy machine can make fail: each library lists
// through one client of its own, opened by its first listing and never activated, and later
// listings open no client at all.
TEST_F(JackLifecycle, ListingsOpenNoClientAndActivateNone) {
  jack_test::TestJackServer server("libs-list", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  const std::string port = "Listed Port";
  miro_sim::SysexJackPeer device(port, miro_sim::kTunnelOrder, miro_sim::kTunnelId,
                                 [](const Bytes&) { return std::vector<Bytes>{}; });
  ASSERT_TRUE(lists(sx_list(), port));
  ASSERT_TRUE(lists(qs_list(), port));
  const size_t offset = server.log_text().size();
  for (int round = 0; round < 10; ++round) {
    EXPECT_TRUE(lists(sx_list(), port));
    EXPECT_TRUE(lists(qs_list(), port));
  }
  const std::string log = server.log_text();
  EXPECT_EQ(jack_test::joined(jack_test::tally(log, offset).opened), "[]");
  EXPECT_FALSE(
      std::regex_search(log, std::regex("ClientActivate ref = \\d+ name = (syxpipe|qs4410)")))
      << log;
}

// Processes that spin on every core while they live, as a busy machine's builds do.
class Spinners {
 public:
  Spinners() {
    const pid_t parent = getpid();
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// With every core busy, both libraries list their ports and open, use and close their pairs
// again and again: no listing fails or comes back without the devices, and no open fails.
TEST_F(JackLifecycle, ListingsAndOpensHoldUnderLoad) {
  jack_test::TestJackServer server("libs-load", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  SXSetLogLevel(0);
  QSSetLogLevel(0);
  const uint8_t miro_id = 0x7D;
  ASSERT_EQ(QSSetManufacturerId(&miro_id, 1), 0);
  const std::string tunnel = "Load Tunnel", miro = "Tamiro Load";
  Devices devices(tunnel, miro);
  Spinners spinners;
  int failed_listings = 0, failed_opens = 0;
  for (int round = 0; round < 10; ++round) {
    for (int listing = 0; listing < 5; ++listing) {
      const Listing sx = sx_enum(), qs = qs_enum();
      failed_listings += !(sx.code == 0 && lists(sx.text, tunnel) && lists(sx.text, miro));
      failed_listings += !(qs.code == 0 && lists(qs.text, tunnel) && lists(qs.text, miro));
    }
    const bool sx_opened = SXOpenDevice(tunnel.c_str()) == 0;
    const bool qs_opened = QSOpenDevice(miro.c_str()) == 0;
    failed_opens += !sx_opened + !qs_opened;
    if (sx_opened) {
      EXPECT_EQ(SXCloseDevice(), 0);
    }
    if (qs_opened) {
      EXPECT_EQ(QSCloseDevice(), 0);
    }
  }
  std::printf("under load: %d of 100 listings failed, %d of 20 opens failed\n", failed_listings,
              failed_opens);
  EXPECT_EQ(failed_listings, 0);
  EXPECT_EQ(failed_opens, 0);
}

// Sockets of this process, by descriptor.
std::set<int> socket_fds() {
  std::set<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string().rfind("socket:", 0) == 0) {
      fds.insert(std::stoi(entry.path().filename().string()));
    }
  }
  return fds;
}

struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool passed = false;
  void pass() {
    std::lock_guard lock(mutex);
    passed = true;
    cv.notify_all();
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return passed; });
  }
};
Gate g_other_client_shut;

// Another JACK client of the process learns of the server's end first and, before libqs4410 has
// heard of it, another open frees every client of the process (libjack does so at the first open
// after its server went away). Here the server lives on and only the other client's connection
// ends, so libqs4410's own clients hear nothing at all: its close must still leave the freed
// clients alone, and its next open must reach the device with clients of its own.
TEST_F(JackLifecycle, ClientsFreedByAnotherOpenAreNeitherUsedNorClosed) {
  jack_test::TestJackServer server("libs-freed", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  QSSetLogLevel(0);
  const uint8_t miro_id = 0x7D;
  ASSERT_EQ(QSSetManufacturerId(&miro_id, 1), 0);
  const std::string port = "Tamiro Freed";
  kuvra::devsim::ChildProcess sim({MIRO_SIM_PATH, "--port", port});
  ASSERT_TRUE(sim.wait_ready());
  ASSERT_EQ(QSOpenDevice(port.c_str()), 0);
  EXPECT_TRUE(miro_answers());

  const std::set<int> before = socket_fds();
  jack_client_t* other = jack_client_open("kuvra other", JackNoStartServer, nullptr);
  ASSERT_NE(other, nullptr);
  jack_on_shutdown(
      other, [](void*) { g_other_client_shut.pass(); }, nullptr);
  for (const int fd : socket_fds()) {
    if (!before.contains(fd)) shutdown(fd, SHUT_RDWR);
  }
  ASSERT_TRUE(g_other_client_shut.wait(30s));
  // `other` and libqs4410's clients are freed by this open; none may be touched again.
  jack_client_t* next = jack_client_open("kuvra next", JackNoStartServer, nullptr);
  ASSERT_NE(next, nullptr);

  EXPECT_EQ(QSCloseDevice(), 0);
  EXPECT_TRUE(lists(qs_list(), port));
  ASSERT_EQ(QSOpenDevice(port.c_str()), 0);
  EXPECT_TRUE(miro_answers());
  EXPECT_EQ(QSCloseDevice(), 0);
  jack_client_close(next);
}

// Test seams between the libraries and libjack: this program's own jack_client_open and
// jack_port_unregister stand before libjack's for every caller in the process.
struct ClientOpenFaults {
  std::mutex mutex;
  std::string name;  // a client of this name fails to open
  int left = 0;      // this many times
};
ClientOpenFaults g_open_faults;

// The close of a pair held just before it gives its port back, on a client of its own whose
// server may end meanwhile.
struct CloseSeam {
  std::atomic<bool> armed{false};
  Gate reached;
  Gate go;
};
CloseSeam g_close_seam;

// The thread's current system call number, from the kernel's view of it.
long current_syscall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number;
}

// Both libraries quiet, libqs4410 on the simulators' manufacturer id.
void quiet_libraries() {
  SXSetLogLevel(0);
  QSSetLogLevel(0);
  const uint8_t miro_id = 0x7D;
  ASSERT_EQ(QSSetManufacturerId(&miro_id, 1), 0);
}

// The MIRO simulator on `port` of the current server, opened through libqs4410 and answering.
std::unique_ptr<kuvra::devsim::ChildProcess> open_miro_sim(const std::string& port) {
  auto sim = std::make_unique<kuvra::devsim::ChildProcess>(
      std::vector<std::string>{MIRO_SIM_PATH, "--port", port});
  EXPECT_TRUE(sim->wait_ready());
  EXPECT_EQ(QSOpenDevice(port.c_str()), 0);
  EXPECT_TRUE(miro_answers());
  return sim;
}

// A close that the server's end overtakes, at its most exposed point: held just before it gives
// its port back, while the server ends and libsyxpipe, which then learns of the end, makes the
// process's next client open, the one at which libjack frees every client of the gone server.
// libqs4410's close must finish on clients that are still there, without a crash, and leave the
// library none of its own: once the server is back, both libraries reach their devices again.
TEST_F(JackLifecycle, ACloseOvertakenByTheServersEndUsesNothingFreed) {
  auto server = std::make_unique<jack_test::TestJackServer>("libs-overtaken", work_ / "jackd.log");
  ASSERT_TRUE(server->start()) << server->log_text();
  use_server(server->name());
  quiet_libraries();
  const std::string port = "Tamiro Overtaken";
  auto sim = open_miro_sim(port);
  EXPECT_TRUE(lists(sx_list(), port));

  g_close_seam.armed = true;
  int32_t closed = -1;
  std::thread closer([&] { closed = QSCloseDevice(); });
  ASSERT_TRUE(g_close_seam.reached.wait(60s));
  server->stop();
  std::atomic<pid_t> lister_tid{0};
  std::atomic<bool> listed_gone{false};
  std::thread lister([&] {
    lister_tid = gettid();
    for (int tries = 0; tries < 100 && !listed_gone; ++tries)
      listed_gone = sx_enum() == kUnreachable;
  });
  // Until libsyxpipe has made its open, or waits for the close to let go of the lock of the
  // process's JACK opens (an flock).
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       !listed_gone && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    if (lister_tid != 0 && current_syscall(lister_tid) == SYS_flock) break;
  }
  g_close_seam.go.pass();
  closer.join();
  lister.join();
  EXPECT_EQ(closed, 0);
  EXPECT_TRUE(listed_gone);
  sim.reset();

  server = std::make_unique<jack_test::TestJackServer>("libs-overtaken2", work_ / "jackd2.log");
  ASSERT_TRUE(server->start()) << server->log_text();
  use_server(server->name());
  sim = open_miro_sim(port);
  EXPECT_TRUE(lists(sx_list(), port));
  EXPECT_EQ(QSCloseDevice(), 0);
}

// Once libqs4410 knows that its server is gone, a read fails at once instead of waiting its
// whole reply time (2 s) for an answer that cannot come, so the link's own count of failed polls
// ends the connection within its polls. Only a read already on its way when the library learns
// of the end may wait; the two after the first that fails at once must fail at once too.
TEST_F(JackLifecycle, ReadsFailAtOnceWhenTheServerIsGone) {
  jack_test::TestJackServer server("libs-gone", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  quiet_libraries();
  const std::string port = "Tamiro Gone";
  const auto sim = open_miro_sim(port);

  const auto ended = std::chrono::steady_clock::now();
  server.stop();
  using ms = std::chrono::milliseconds;
  const auto failed_read = [] {
    QSDeviceStatus status{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(QSReadStatus(&status), 0);
    return std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - start);
  };
  int waited = 0;
  while (waited < 5 && failed_read() >= 1s) ++waited;
  EXPECT_LT(waited, 5) << "no read failed before its reply time";
  const ms second = failed_read(), third = failed_read();
  EXPECT_LT(second, 1s);
  EXPECT_LT(third, 1s);
  std::printf(
      "after the server's end: %d reads waited their reply time; three failed reads took "
      "%lld ms from the end\n",
      waited,
      static_cast<long long>(
          std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - ended).count()));
  EXPECT_EQ(QSCloseDevice(), 0);
}

// A client open of a pair's side that fails for a moment, as on a busy machine while the server
// runs: the side's open is tried again, and the pair opens and carries messages.
TEST_F(JackLifecycle, APairsClientOpenThatFailsForAMomentIsTriedAgain) {
  jack_test::TestJackServer server("libs-momentary", work_ / "jackd.log");
  ASSERT_TRUE(server.start()) << server.log_text();
  use_server(server.name());
  quiet_libraries();
  const std::string tunnel = "Momentary Tunnel", miro = "Tamiro Momentary";
  Devices devices(tunnel, miro);
  struct Case {
    const char* client;
    bool (*opens_and_answers)(const std::string& tunnel, const std::string& miro);
  } const cases[] = {
      {"qs4410 in",
       [](const std::string&, const std::string& miro) {
         const bool opened = QSOpenDevice(miro.c_str()) == 0;
         const bool answers = opened && miro_answers();
         if (opened) {
           EXPECT_EQ(QSCloseDevice(), 0);
         }
         return answers;
       }},
      {"syxpipe out",
       [](const std::string& tunnel, const std::string&) {
         const bool opened =
             SXOpenDevice(tunnel.c_str()) == 0 && SXReadDataFromDevice(&on_tunnel_payload) == 0;
         const bool answers = opened && tunnel_echoes();
         if (opened) {
           EXPECT_EQ(SXCloseDevice(), 0);
         }
         return answers;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    ASSERT_TRUE(lists(sx_list(), tunnel));
    ASSERT_TRUE(lists(qs_list(), miro));
    {
      // RtMidi opens its client once as it is made and once more when it first lists ports.
      std::lock_guard lock(g_open_faults.mutex);
      g_open_faults.name = c.client;
      g_open_faults.left = 2;
    }
    EXPECT_TRUE(c.opens_and_answers(tunnel, miro));
    std::lock_guard lock(g_open_faults.mutex);
    EXPECT_EQ(g_open_faults.left, 0) << "the fault was not met";
    g_open_faults.left = 0;
  }
}

// Without any server, listing and opening fail, quietly: what the libraries have to say goes to
// their own logs under their tags, and standard error stays empty.
TEST(JackWithoutServer, NothingReachesStandardError) {
  const fs::path work = fs::temp_directory_path() / ("kuvra-jack-none-" + std::to_string(getpid()));
  fs::create_directories(work);
  use_server("kuvra-absent-" + std::to_string(getpid()));
  SXSetLogLevel(2);
  QSSetLogLevel(2);
  SXSetLogFile((work / "syxpipe.log").c_str());
  QSSetLogFile((work / "qs4410.log").c_str());
  std::string text;
  {
    StderrCapture captured(work / "stderr.txt");
    EXPECT_EQ(sx_enum(), kUnreachable);
    EXPECT_EQ(qs_enum(), kUnreachable);
    EXPECT_EQ(SXOpenDevice("Tunnel"), 2);
    EXPECT_EQ(QSOpenDevice(nullptr), 2);
    EXPECT_EQ(SXOpenDeviceById(0, 0), 2);
    text = captured.text();
  }
  SXSetLogFile(nullptr);
  QSSetLogFile(nullptr);
  EXPECT_EQ(text, "");
  EXPECT_NE(
      jack_test::read_text(work / "syxpipe.log").find("[MidiDevice] JACK server not reachable"),
      std::string::npos);
  EXPECT_NE(jack_test::read_text(work / "qs4410.log").find("QsDevice: JACK server not reachable"),
            std::string::npos);
  fs::remove_all(work);
}

}  // namespace

// libjack's own, behind the seams above. Every caller in this process passes no further
// arguments to jack_client_open.
extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options,
                                           jack_status_t* status, ...) {
  using Real = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "jack_client_open"));
  {
    std::lock_guard lock(g_open_faults.mutex);
    if (g_open_faults.left > 0 && name != nullptr && g_open_faults.name == name) {
      --g_open_faults.left;
      if (status != nullptr) *status = JackFailure;
      return nullptr;
    }
  }
  return real(name, options, status);
}

extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
  using Real = int (*)(jack_client_t*, jack_port_t*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "jack_port_unregister"));
  if (g_close_seam.armed.exchange(false)) {
    g_close_seam.reached.pass();
    g_close_seam.go.wait(std::chrono::seconds(600));
  }
  return real(client, port);
}
