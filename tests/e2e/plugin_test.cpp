// The plugin installed into the real Claude Code CLI through its marketplace, driven against
// the mock model API.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(Plugin, InstallsFromItsMarketplaceIntoTheCacheWithYavInside) {
  YAV_REQUIRE_CLAUDE_CODE();
  Sandbox box;
  ClaudeCode claude(box);
  ASSERT_TRUE(claude.install_plugin());
  EXPECT_TRUE(fs::is_regular_file(claude.plugin_root() / "yav"));
  EXPECT_TRUE(fs::is_regular_file(claude.plugin_root() / "hooks/hooks.json"));
  const Json installed =
      Json::parse(read_file(box.claude_dir() / "plugins/installed_plugins.json"));
  ASSERT_TRUE(installed["plugins"].contains("qvl@mevrok"));
  EXPECT_EQ(installed["plugins"]["qvl@mevrok"][0]["installPath"], claude.plugin_root().string());

  RunResult r = claude.prompt("hello");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out).value("result", ""), "ok");
}

}  // namespace
}  // namespace yav::e2e
