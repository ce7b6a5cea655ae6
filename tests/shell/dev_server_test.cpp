// Compiled settings that decide what the program trusts and contacts, each configured for real
// with the rule the shell applies: the page's development server, trusted by the bridge, which
// only an explicitly development build may know, and the update endpoint with its key.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Configured {
  int status = -1;
  std::string output;
};

Configured configure(const std::string& name, const std::string& arguments,
                     const char* project = KUVRA_RULE_PROJECT) {
  const auto build = std::filesystem::path(KUVRA_TEST_WORK_DIR) / name;
  std::filesystem::remove_all(build);
  const std::string command = std::string("'") + KUVRA_CMAKE + "' -S '" + project + "' -B '" +
                              build.string() + "' -DKUVRA_CMAKE_DIR='" + KUVRA_CMAKE_DIR + "' " +
                              arguments + " 2>&1";
  Configured out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out.output += buffer;
    out.status = pclose(pipe);
  }
  return out;
}

TEST(DevServerAddress, OnlyTheDevelopmentBuildMayKnowIt) {
  const std::string url = "-DKUVRA_DEV_SERVER_URL=http://localhost:1420";
  struct Case {
    const char* name;
    std::string arguments;
    const char* refusal;  // nullptr: the configure succeeds
  };
  const char* kNotDevelopment = "KUVRA_DEV_SERVER_URL is for development builds only";
  const Case cases[] = {
      {"dev", "-G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUVRA_DEVELOPMENT=ON " + url, nullptr},
      {"release-without", "-G Ninja -DCMAKE_BUILD_TYPE=Release", nullptr},
      {"release", "-G Ninja -DCMAKE_BUILD_TYPE=Release " + url, kNotDevelopment},
      {"relwithdebinfo", "-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo " + url, kNotDevelopment},
      {"minsizerel", "-G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel " + url, kNotDevelopment},
      {"debug-not-development", "-G Ninja -DCMAKE_BUILD_TYPE=Debug " + url, kNotDevelopment},
      {"development-relwithdebinfo",
       "-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKUVRA_DEVELOPMENT=ON " + url, kNotDevelopment},
      {"multi-config", "-G 'Ninja Multi-Config' -DKUVRA_DEVELOPMENT=ON " + url, kNotDevelopment},
      {"multi-config-debug",
       "-G 'Ninja Multi-Config' -DCMAKE_BUILD_TYPE=Debug -DKUVRA_DEVELOPMENT=ON " + url,
       kNotDevelopment},
      {"remote",
       "-G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUVRA_DEVELOPMENT=ON "
       "-DKUVRA_DEV_SERVER_URL=https://dev.example:1420",
       "KUVRA_DEV_SERVER_URL must be a loopback origin"},
      {"with-path",
       "-G Ninja -DCMAKE_BUILD_TYPE=Debug -DKUVRA_DEVELOPMENT=ON "
       "-DKUVRA_DEV_SERVER_URL=http://localhost:1420/index.html",
       "KUVRA_DEV_SERVER_URL must be a loopback origin"},
  };
  for (const auto& c : cases) {
    const Configured out = configure(c.name, c.arguments);
    if (c.refusal) {
      EXPECT_NE(out.status, 0) << c.name << "\n" << out.output;
      EXPECT_NE(out.output.find(c.refusal), std::string::npos) << c.name << "\n" << out.output;
    } else {
      EXPECT_EQ(out.status, 0) << c.name << "\n" << out.output;
    }
  }
}

// No release server exists for the project: a build has updates only when its maintainer gives
// both the endpoint and the key, and a build folder that still holds the address once built in
// (whose host was never the project's) builds without them.
TEST(UpdateSettings, ABuildHasNoUpdatesUnlessGivenAnEndpointAndAKey) {
  const std::string key(152, 'A');
  const std::string endpoint = "https://releases.example/ulvo_monitor/latest.json";
  struct Case {
    const char* name;
    std::string arguments;
    const char* said;  // the configure's words, or its refusal when it fails
    bool succeeds;
  };
  const Case cases[] = {
      {"default", "", "Updates: none", true},
      {"own", "-DKUVRA_UPDATE_ENDPOINT=" + endpoint + " -DKUVRA_UPDATE_PUBKEY=" + key,
       "Updates: from https://releases.example/ulvo_monitor/latest.json", true},
      {"key-only", "-DKUVRA_UPDATE_PUBKEY=" + key, "Updates: none", true},
      {"old-built-in",
       "-DKUVRA_UPDATE_ENDPOINT=https://updates.kuvra.app/ulvo_monitor/latest.json "
       "-DKUVRA_UPDATE_PUBKEY=" +
           key,
       "Updates: none", true},
      {"no-key", "-DKUVRA_UPDATE_ENDPOINT=" + endpoint,
       "KUVRA_UPDATE_PUBKEY must be the 152-character", false},
      {"plain-http",
       "-DKUVRA_UPDATE_ENDPOINT=http://releases.example/ulvo_monitor/latest.json "
       "-DKUVRA_UPDATE_PUBKEY=" +
           key,
       "KUVRA_UPDATE_ENDPOINT must be empty or", false},
  };
  for (const auto& c : cases) {
    const Configured out =
        configure(std::string("update-") + c.name, c.arguments, KUVRA_UPDATE_RULE_PROJECT);
    EXPECT_EQ(out.status == 0, c.succeeds) << c.name << "\n" << out.output;
    EXPECT_NE(out.output.find(c.said), std::string::npos) << c.name << "\n" << out.output;
  }
}

}  // namespace
