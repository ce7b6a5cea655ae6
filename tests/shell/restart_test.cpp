#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "shell/app.hpp"
#include "shell/headless_host.hpp"
#include "test_support.hpp"

namespace kuvra::shell {
namespace {

constexpr int kRestartedCode = 42;

// Restart replaces the process with a fresh run of the same program and arguments: the child
// restarts, and the run that replaces it (this same test, with the marker set) reports itself.
TEST(Restart, StartsTheSameProgramWithTheSameArguments) {
  if (std::getenv("KUVRA_SHELL_RESTARTED")) _exit(kRestartedCode);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KUVRA_SHELL_RESTARTED", "1", 1);
    testing::FixtureAssets assets{{{"/index.html", "x"}}};
    auto app =
        AppBuilder().build(build_app_context(assets.table()), std::make_shared<HeadlessHost>());
    if (app) (void)app->handle().restart();
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kRestartedCode);
}

}  // namespace
}  // namespace kuvra::shell
