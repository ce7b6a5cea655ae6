/*
 * Checks the shell configuration that build_app_context derives from the embedded page assets: the
 * product identity and package, the single main window's settings, the updater endpoint and key,
 * which shell commands the page may call, the default icon, and the entry document's content
 * security policy. A fresh fixture builds the configuration before each test, and every test only
 * reads it.
 */
#include "shell/shell_config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "shell/page_assets.hpp"

namespace kuvra::shell {
namespace {

class ShellConfigTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture per test, so each test reads its own configuration built from
  // the compiled-in page assets.
  ShellConfig config = build_app_context(embedded_page_assets());
};

TEST_F(ShellConfigTest, IdentityAndPackage) {
  EXPECT_EQ(config.identity.product_name, "kuvra_monitor");
  EXPECT_EQ(config.identity.version, "1.0.0");
  const std::string& id = config.identity.identifier;
  // With the fixed ".monitor" suffix taking 8 of the 17 characters, the two lowercase alphanumeric
  // labels and their dot share the other 9, for example 4 + 1 + 4.
  EXPECT_EQ(id.size(), 17u);
  EXPECT_TRUE(std::regex_match(id, std::regex(R"([a-z0-9]+\.[a-z0-9]+\.monitor)"))) << id;
  EXPECT_EQ(config.identity.package.name, "ulvo-monitor");
  EXPECT_EQ(config.identity.package.version, "1.0.0");
  EXPECT_EQ(config.identity.package.authors, "ULVO");
  EXPECT_EQ(config.identity.package.description,
            "ULVO 充电宝智能监测系统（桌面版，对齐 Android App）：Windows / macOS / Linux");
}

TEST_F(ShellConfigTest, OneMainWindowWithItsSettings) {
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowSettings& w = config.windows.front();
  // The lookup by label returns the address of the entry inside windows, so the pointer must equal
  // the front element's address; an unknown label gives nullptr.
  EXPECT_EQ(config.window("main"), &w);
  EXPECT_EQ(config.window("other"), nullptr);
  EXPECT_EQ(w.start_address, "index.html");
  EXPECT_EQ(w.title, "KUVRA 充电宝智能监测系统");
  EXPECT_EQ(w.inner_size, (Size{460, 900}));
  EXPECT_EQ(w.min_inner_size, (Size{400, 640}));
  EXPECT_TRUE(w.centered && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.decorations && w.visible && w.focused && w.scripts_enabled);
  EXPECT_FALSE(w.zoom_hotkeys || w.private_browsing);
  // A release configuration carries no development server, so the page comes from the embedded
  // assets.
  EXPECT_TRUE(config.dev_server_url.empty()) << "only development builds know the dev server";
}

// The build's update settings: none unless its maintainer configured an endpoint with its key.
TEST_F(ShellConfigTest, UpdaterSettings) {
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  const std::string& endpoint = config.updater.endpoints.front();
  const std::string& key = config.updater.public_key;
  // An empty endpoint means the build has no updater configured, and then a key must not be
  // present either.
  if (endpoint.empty()) {
    EXPECT_TRUE(key.empty()) << key;
  } else {
    EXPECT_TRUE(
        std::regex_match(endpoint, std::regex(R"(https://[^/?#]+/ulvo_monitor/latest\.json)")))
        << endpoint;
    // The key is checked only by its length, alphabet and prefix, never by its content.
    EXPECT_EQ(key.size(), 152u);
    EXPECT_TRUE(std::regex_match(key, std::regex(R"([A-Za-z0-9+/]+={0,2})")));
    // base64 of "untrusted comment: ..." starts with these characters.
    EXPECT_TRUE(key.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6")) << key;
  }
  EXPECT_EQ(config.updater.windows_install_mode, "passive");
  EXPECT_STREQ(kUpdaterComponent, "updater");
}

// Least privilege: of the shell's own page functions only the three the page uses.
TEST_F(ShellConfigTest, PageIsGrantedOnlyWhatItUses) {
  // Each granted command is allowed for the "main" window only; a label the configuration does not
  // know gets nothing, even for these.
  for (const char* granted : {kEventListen, kEventUnlisten, kAppVersion}) {
    EXPECT_TRUE(config.allows_shell_command("main", granted)) << granted;
    EXPECT_FALSE(config.allows_shell_command("other", granted)) << granted;
  }
  for (const char* refused : {"shell:event.emit", "shell:window.set_title", "shell:tray.new",
                              "shell:webview.internal_toggle_devtools", "shell:updater.check",
                              "shell:image.from_path", "shell:app.name"}) {
    EXPECT_FALSE(config.allows_shell_command("main", refused)) << refused;
  }
}

TEST_F(ShellConfigTest, DefaultIconIs16By16Rgba) {
  ASSERT_NE(config.default_icon, nullptr);
  // 16 × 16 pixels at 4 bytes each (RGBA) gives 1024 bytes.
  EXPECT_EQ(config.default_icon->size(), 1024u);
  // Any byte equal to 0xff passes, whichever channel it falls in, so this only rules out an icon
  // with no full-intensity byte at all.
  const bool any_opaque = std::any_of(config.default_icon->begin(), config.default_icon->end(),
                                      [](std::uint8_t b) { return b == 0xff; });
  EXPECT_TRUE(any_opaque);
}

TEST_F(ShellConfigTest, EntryDocumentCarriesTheContentSecurityPolicy) {
  // The path "/" has to resolve to the entry document, the same one the window's "index.html"
  // start address names.
  auto entry = resolve_page_asset(config.page_assets, "/");
  ASSERT_TRUE(entry);
  const std::string html(entry->body.begin(), entry->body.end());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      html, match, std::regex(R"re(http-equiv="Content-Security-Policy"\s+content="([^"]+)")re")));
  const std::string policy = match[1];
  for (const char* directive : {"default-src 'self'", "script-src 'self'", "connect-src 'none'",
                                "object-src 'none'", "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // Searching for "http" also rules out any "https:" source.
  EXPECT_EQ(policy.find("http"), std::string::npos) << "no remote sources";
  // No inline script in the document: only the module the build names.
  EXPECT_EQ(std::regex_search(html, std::regex(R"(<script(?![^>]*\ssrc=)[^>]*>)")), false);
  EXPECT_NE(html.find("<meta charset=\"UTF-8\""), std::string::npos);
  EXPECT_NE(html.find("lang=\"zh-CN\""), std::string::npos);
}

}  // namespace
}  // namespace kuvra::shell
