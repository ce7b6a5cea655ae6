// The page's development server is trusted by the bridge, so only an explicitly development build
// may know its address: each kind of build is configured for real with the rule the shell applies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Configured {
  int status = -1;
  std::string output;
};

Configured configure(const std::string& name, const std::string& arguments) {
  const auto build = std::filesystem::path(KUVRA_TEST_WORK_DIR) / name;
  std::filesystem::remove_all(build);
  const std::string command = std::string("'") + KUVRA_CMAKE + "' -S '" + KUVRA_RULE_PROJECT +
                              "' -B '" + build.string() + "' -DKUVRA_CMAKE_DIR='" +
                              KUVRA_CMAKE_DIR + "' " + arguments + " 2>&1";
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

}  // namespace
