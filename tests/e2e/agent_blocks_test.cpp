// The blocks offered to the agent, through the real Claude Code CLI: the primer at the
// machine's first session, the changelog at the first stop after an update.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/support/claude_client.h"
#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

TEST(ChangelogOnStop, AnUpdatedSessionIsHeldOnceThenStops) {
  YAV_REQUIRE_CLAUDE_CODE();
  Sandbox box;
  ClaudeCode claude(box);
  ASSERT_TRUE(claude.install_plugin());
  fs::create_directories(box.home());
  std::ofstream(box.home() / "last-seen-version.json") << R"({"version":"1.11.21"})";
  std::ofstream(claude.plugin_root() / "CHANGELOG.md")
      << "# Changelog\n\n## [1.11.22] - 2026-06-02\n\n### Fixed\n- a fix\n\n"
         "## [1.11.21] - 2026-06-01\n\n### Added\n- a feature\n";

  RunResult r = claude.prompt("hello");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // The block came back as the session's next input, once, and the session then stopped.
  EXPECT_EQ(claude.api().calls_containing("Stop hook feedback"), 1);
  EXPECT_EQ(claude.api().calls_containing("<qvl-version-changelog>"), 1);
  EXPECT_EQ(claude.api().calls_containing("<old>1.11.21</old>"), 1);
  EXPECT_EQ(claude.api().calls_containing("<old_date>2026-06-01</old_date>"), 1);
  EXPECT_EQ(Json::parse(read_file(box.home() / "last-seen-version.json"))["version"], "1.11.22");

  // The next session is not held.
  const auto before = claude.api().message_calls().size();
  r = claude.prompt("hello again");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(claude.api().calls_containing("<qvl-version-changelog>"), 1);
  EXPECT_EQ(claude.api().message_calls().size(), before + 1);
}

TEST(PrimerOnStart, TheMachinesFirstSessionOffersItOnce) {
  YAV_REQUIRE_CLAUDE_CODE();
  Sandbox box;
  ClaudeCode claude(box);
  ASSERT_TRUE(claude.install_plugin());
  RunResult r = claude.prompt("hello");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(claude.api().calls_containing("<version>1.11.22</version>"), 1);
  EXPECT_EQ(
      claude.api().calls_containing("The QVL plugin is installed! Do you want a brief primer?"), 1);
  r = claude.prompt("hello again");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(claude.api().calls_containing("<qvl-primer>"), 1);
}

}  // namespace
}  // namespace yav::e2e
