// miro_sim: a simulated MIRO power bank (or, with --echo, a libsyxpipe echo device) on a JACK
// server, for tests and demos. Never installed.
//
//   miro_sim [--port NAME] [--echo] [--records N] [--batch N] [--unanswered-page I]
//            [--short-status] [--wrong-type] [--bad-crc] [--clock-stuck]
//
//   --port NAME          short port name of both directions (default "Tamiro Port"; a weak
//                        name such as "USB PB-2" exercises the program's name classification)
//   --echo               answer every libsyxpipe payload (LSB-first, id 00 22 33) with itself
//                        instead of speaking the MIRO frame protocol (MSB-first, id 7D)
//   --records N          exception records held (default 7); --batch N per answer (default 5)
//   --unanswered-page I  never answer product-information page I (0..5)
//   --short-status       status answers of 34 bytes
//   --wrong-type         every answer carries a frame type the host does not wait for
//   --bad-crc            every answer fails its CRC
//   --clock-stuck        the device clock reads 0 whatever is set
//
// The JACK server is the one the environment names (JACK_DEFAULT_SERVER); the program prints
// "ready" on standard output once its ports exist and runs until SIGINT or SIGTERM.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "miro_model.hpp"
#include "sysex_jack_peer.hpp"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s [--port NAME] [--echo] [--records N] [--batch N] "
               "[--unanswered-page I] [--short-status] [--wrong-type] [--bad-crc] "
               "[--clock-stuck]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port = "Tamiro Port";
  bool echo = false;
  miro_sim::Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--port" && has_value) {
      port = argv[++i];
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--records" && has_value) {
      config.exception_records = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--batch" && has_value) {
      config.batch_size = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--unanswered-page" && has_value) {
      config.faults.unanswered_page = std::atoi(argv[++i]);
    } else if (arg == "--short-status") {
      config.faults.short_status = true;
    } else if (arg == "--wrong-type") {
      config.faults.wrong_frame_type = true;
    } else if (arg == "--bad-crc") {
      config.faults.bad_crc = true;
    } else if (arg == "--clock-stuck") {
      config.faults.clock_stuck = true;
    } else {
      return usage(argv[0]);
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  try {
    miro_sim::MiroModel model(config);
    auto handler = [&](const miro_sim::Bytes& payload) {
      return echo ? std::vector<miro_sim::Bytes>{payload} : model.handle(payload);
    };
    miro_sim::SysexJackPeer peer(port, echo ? miro_sim::kTunnelOrder : miro_sim::kMiroOrder,
                                 echo ? miro_sim::kTunnelId : miro_sim::kMiroId, handler);
    std::printf("ready\n");
    std::fflush(stdout);
    while (!g_stop) pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "miro_sim: %s\n", e.what());
    return 1;
  }
  return 0;
}
