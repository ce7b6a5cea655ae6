// End to end: a release made with the release tool is found at start-up, downloaded, verified,
// installed over the running program's own folder, and the restart starts the new program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update_fixture.hpp"

namespace kuvra::app::update::testing {
namespace {

TEST(EndToEnd, TheProgramUpdatesItselfFromTheReleaseServerAndRestartsIntoTheNewVersion) {
  ReleaseServer server;
  TempDir dir;
  const fs::path app = dir.path() / "app";
  fs::create_directories(app);
  fs::copy_file(KUVRA_E2E_PROGRAM, app / "update_e2e_program");
  write_file(app / "data.txt", "old data");
  // The new version: a program that reports how it was started.
  const fs::path next = dir.path() / "next";
  write_file(next / "update_e2e_program",
             "#!/bin/sh\necho \"restarted $*\" > \"$KUVRA_E2E_OUT\"\n");
  fs::permissions(next / "update_e2e_program", fs::perms(0755));
  write_file(next / "data.txt", "new data");
  write_file(next / "share" / "notes.txt", "notes");

  const fs::path out_dir = server.root() / "ulvo_monitor";
  ASSERT_EQ(
      run_command(fmt::format("/usr/bin/python3 {} --program-dir {} --version 1.1.0 --base-url {} "
                              "--secret-key {} --out-dir {} --notes 'e2e' >/dev/null",
                              KUVRA_RELEASE_TOOL, next.string(), server.url("/ulvo_monitor"),
                              server.secret_key().string(), out_dir.string())),
      0);

  const fs::path report = dir.path() / "report.txt";
  const std::string command = fmt::format(
      "env KUVRA_E2E_ENDPOINT={} KUVRA_E2E_PUBKEY={} KUVRA_E2E_CA={} KUVRA_E2E_OUT={} timeout 120 "
      "{} --marker",
      server.url(ReleaseServer::kManifestPath), server.public_key_setting(),
      server.ca_file().string(), report.string(), (app / "update_e2e_program").string());
  EXPECT_EQ(run_command(command), 0);
  EXPECT_EQ(read_file(report), "restarted --marker\n");
  EXPECT_EQ(read_file(app / "data.txt"), "new data");
  EXPECT_EQ(read_file(app / "share" / "notes.txt"), "notes");
  const auto requests = server.requests();
  EXPECT_EQ(requests,
            (std::vector<std::string>{"/ulvo_monitor/latest.json",
                                      "/ulvo_monitor/kuvra_monitor-1.1.0-linux-x86_64.tar.gz"}));
}

}  // namespace
}  // namespace kuvra::app::update::testing
