// The start-up hooks of the program around the shell: the title of the window and the resource
// folder handed to the device-library search.
#include <gtest/gtest.h>

#include <filesystem>

#include "device/library_search.hpp"
#include "main/run_app.hpp"
#include "shell/headless_host.hpp"
#include "test_support.hpp"

namespace kuvra::app {
namespace {

// Builds a configuration from a one-page fixture table, holding only "/index.html" with the text
// "x", and lets the case edit it before use. The table is static, so a single fixture serves every
// call.
shell::ShellConfig config_with(void (*edit)(shell::ShellConfig&)) {
  static const shell::testing::FixtureAssets assets{{{"/index.html", "x"}}};
  shell::ShellConfig config = shell::build_app_context(assets.table());
  edit(config);
  return config;
}

TEST(BrandTitle, IsTheFirstWindowsConfiguredTitleElseTheProductName) {
  struct Case {
    const char* name;
    void (*edit)(shell::ShellConfig&);
    const char* title;
  };
  // The title falls back to the product name both when the first window's title is empty and when
  // there is no window at all.
  const Case cases[] = {
      {"configured", [](shell::ShellConfig&) {}, "KUVRA 充电宝智能监测系统"},
      {"empty title", [](shell::ShellConfig& c) { c.windows.front().title.clear(); },
       "kuvra_monitor"},
      {"no window", [](shell::ShellConfig& c) { c.windows.clear(); }, "kuvra_monitor"},
  };
  for (const auto& c : cases) {
    auto app =
        shell::AppBuilder().build(config_with(c.edit), std::make_shared<shell::HeadlessHost>());
    ASSERT_TRUE(app) << c.name;
    EXPECT_EQ(brand_title(app->handle()), c.title) << c.name;
  }
}

TEST(SetupApp, TitlesTheMainWindowWithTheVersion) {
  auto host = std::make_shared<shell::HeadlessHost>();
  // setup_app runs during build and sets the main window's title to the configured title, a space,
  // "v" and the version.
  auto app =
      shell::AppBuilder().setup(setup_app).build(config_with([](shell::ShellConfig&) {}), host);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ(host->title("main"), "KUVRA 充电宝智能监测系统 v1.0.0");
}

TEST(SetupApp, WithoutAMainWindowStillHandsTheResourceFolderToTheLibrarySearch) {
  auto app = shell::AppBuilder().setup(setup_app).build(
      config_with([](shell::ShellConfig& c) { c.windows.clear(); }),
      std::make_shared<shell::HeadlessHost>());
  ASSERT_TRUE(app) << app.error();
  // The resource folder must be handed over even with no window to title, and the device search
  // must then hold exactly the folder the app handle reports.
  const auto folder = app->handle().resource_dir();
  ASSERT_TRUE(folder);
  EXPECT_EQ(device::resource_dir(), *folder);
}

}  // namespace
}  // namespace kuvra::app
