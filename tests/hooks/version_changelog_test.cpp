/*
 * Tests how an update of the plugin is presented. Plain X.Y.Z versions are parsed into tuples,
 * release headings and bodies are read from a changelog, the releases between two versions are
 * picked, and a block reason text is built from them. A sentinel file in the temporary home
 * records the last version presented. version_prompt compares that sentinel with the current
 * version, builds the block once, and rewrites the sentinel so the same update never blocks twice.
 * run_version_remind and run_hook_stop work on the same sentinel from the command line and from
 * the Stop hook.
 */
#include "hooks/version_changelog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "cli/help.h"
#include "hooks/stop_hook.h"
#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "hooks/support/text_file.h"
#include "platform/utf8_path.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

using Env = test::EnvVar;

// Leading zeros are accepted ("01.2.3"), but signs, spaces, suffixes and any count of parts other
// than three are refused.
TEST(Semver, PlainVersionsOnly) {
  for (const char* good : {"1.10.10", "0.0.0", "999.999.999", "01.2.3"})
    EXPECT_TRUE(is_plain_semver(good)) << good;
  for (const char* bad : {"", "1.10", "1.10.10.10", "1.10.x", "1.10.10-rc1", "abc.def.ghi",
                          " 1.10.10", "1.10.10 ", "1..10", ".1.1", "1.1.", "+1.2.3"})
    EXPECT_FALSE(is_plain_semver(bad)) << bad;
  EXPECT_EQ(parse_semver_tuple("1.10.10"), (SemverTuple{1, 10, 10}));
  EXPECT_EQ(parse_semver_tuple("0.0.0"), (SemverTuple{0, 0, 0}));
  // Each part must fit an unsigned 32-bit value: 4294967295 is the largest accepted, while
  // 4294967296 and an eleven-digit patch give nullopt below.
  EXPECT_EQ(parse_semver_tuple("4294967295.0.1"), (SemverTuple{4294967295u, 0, 1}));
  for (const char* bad : {"1.10", "1.10.10-rc1", "", "4294967296.0.0", "0.0.99999999999"})
    EXPECT_EQ(parse_semver_tuple(bad), std::nullopt) << bad;
  // Tuples compare part by part as numbers, so 1.9.9 sorts before 1.10.0 even though "1.9.9" sorts
  // after "1.10.0" as text.
  EXPECT_LT(*parse_semver_tuple("1.9.9"), *parse_semver_tuple("1.10.0"));
}

// The heading must be exactly "## [X.Y.Z] - YYYY-MM-DD". A leading byte order mark and trailing
// spaces are tolerated, and the date only has its shape checked (2026-99-99 passes). A second
// space after the dash, a trailing word or an oversized part is refused.
TEST(Changelog, ReleaseHeadings) {
  const auto h = parse_h2("## [1.10.10] - 2026-05-16");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, (SemverTuple{1, 10, 10}));
  EXPECT_EQ(h->date, "2026-05-16");
  for (const char* good : {"## [0.9.3] - 2025-12-01", "\xEF\xBB\xBF## [1.10.10] - 2026-05-16",
                           "## [1.10.10] - 2026-05-16  ", "## [1.10.10] - 2026-99-99"})
    EXPECT_TRUE(parse_h2(good)) << good;
  for (const char* bad :
       {"# [1.10.10] - 2026-05-16", "### [1.10.10] - 2026-05-16", "## [1.10] - 2026-05-16",
        "## [1] - 2026-05-16", "## [1.10.10-rc1] - 2026-05-16", "## [ 1.10.10 ] - 2026-05-16",
        "## [Unreleased]", "## [1.10.10]", "## [1.10.10] - 2026/05/16",
        "## [1.10.10] - 2026-05-16 (yanked)", "## ", "[1.10.10]: https://example.com/x",
        "## [4294967296.0.0] - 2026-05-16", "## [1.10.10] -  2026-05-16"})
    EXPECT_FALSE(parse_h2(bad)) << bad;
}

// The changelog the plugin ships: every release heading in the form the reader takes, newest
// first, starting with this program's version.
TEST(Changelog, TheShippedChangelogOpensWithThisVersion) {
  // The source directory macro lets the test read the changelog that ships rather than a fixture.
  std::ifstream in(fs::path(YAV_SOURCE_DIR) / "CHANGELOG.md");
  ASSERT_TRUE(in) << "CHANGELOG.md missing";
  std::stringstream text;
  text << in.rdbuf();
  std::istringstream lines(text.str());
  // Every line opening with "## " must parse as a heading, because an unparsed heading silently
  // becomes body text of the entry above it.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) {
      EXPECT_TRUE(parse_h2(line)) << line;
    }
  }
  const auto entries = parse_changelog(text.str());
  ASSERT_FALSE(entries.empty());
  // The newest entry must equal the program's own version, versions must strictly fall, and dates
  // must never rise, so a release inserted out of order fails.
  EXPECT_EQ(entries.front().version, parse_semver_tuple(cli::kVersion));
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(entries[i].version, entries[i - 1].version);
    EXPECT_LE(entries[i].date, entries[i - 1].date);
  }
}

TEST(Changelog, EntriesAndTheReleasesBetween) {
  // "# Changelog" comes before any heading and is dropped. "[Unreleased]" does not parse, so it
  // stays inside the body of 1.10.9.
  const std::string text =
      "# Changelog\n\n## [1.10.10] - 2026-05-16\n\n- Entry 10\n\n## [1.10.9] - 2026-05-15\n\n"
      "- Entry 9\n## [Unreleased]\n\n## [1.10.5] - 2026-05-11\n\n- Entry 5\n";
  const auto entries = parse_changelog(text);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].version, (SemverTuple{1, 10, 10}));
  // A body is the lines after its heading, up to the next parsed heading, joined with "\n". Entry
  // 10's lines "", "- Entry 10", "" give "\n- Entry 10\n", and entry 5 ends without a newline
  // because the text's final newline closes its last line.
  EXPECT_EQ(entries[0].body, "\n- Entry 10\n");
  EXPECT_EQ(entries[1].body, "\n- Entry 9\n## [Unreleased]\n");  // a broken heading is body
  EXPECT_EQ(entries[2].date, "2026-05-11");
  EXPECT_EQ(entries[2].body, "\n- Entry 5");
  // Carriage returns and a byte order mark at the start.
  const auto crlf = parse_changelog("\xEF\xBB\xBF## [2.0.0] - 2026-01-01\r\na\r\nb");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].body, "a\nb");

  // Releases are given out of order (8, 5, 7, 6). Only those above the old version and up to the
  // new one are kept, in ascending order: 5 to 7 yields 6 then 7. Equal versions and a downgrade
  // yield none.
  std::vector<ChangelogEntry> releases;
  for (std::uint32_t patch : {8u, 5u, 7u, 6u}) releases.push_back({{1, 10, patch}, "d", ""});
  const auto between = sections_between(releases, {1, 10, 5}, {1, 10, 7});
  ASSERT_EQ(between.size(), 2u);
  EXPECT_EQ(between[0].version, (SemverTuple{1, 10, 6}));
  EXPECT_EQ(between[1].version, (SemverTuple{1, 10, 7}));
  EXPECT_TRUE(sections_between(releases, {1, 10, 7}, {1, 10, 7}).empty());
  EXPECT_TRUE(sections_between(releases, {1, 10, 8}, {1, 10, 5}).empty());
}

// The golden files hold the full resolved text (both dates, changelog read) and the degraded one
// (no dates, no changelog).
TEST(Changelog, BlockTexts) {
  const std::string golden_dir = std::string(YAV_SOURCE_DIR) + "/tests/hooks/golden/";
  EXPECT_EQ(build_block_reason("1.10.9", "1.10.10", "2026-05-15", "2026-05-16", 1, true),
            read_text(golden_dir + "changelog-resolved.txt"));
  EXPECT_EQ(build_block_reason("1.10.9", "1.10.10", std::nullopt, std::nullopt, 3, false),
            read_text(golden_dir + "changelog-degraded.txt"));

  // With only the new date given, the "(released" phrase is left out, yet the old_date tag still
  // appears, empty. A count of zero is printed as 0 and leaves no "{}" in the text.
  const std::string five = build_block_reason("1.10.5", "1.10.10", std::nullopt, "d", 5, true);
  EXPECT_NE(five.find("<step_count>5</step_count>"), std::string::npos);
  EXPECT_NE(five.find("(5 versions)"), std::string::npos);
  EXPECT_EQ(five.find("(released"), std::string::npos);  // one date is not enough
  EXPECT_NE(five.find("<old_date></old_date>"), std::string::npos);
  const std::string zero = build_block_reason("1.0.0", "1.0.1", {}, {}, 0, true);
  EXPECT_NE(zero.find("<step_count>0</step_count>"), std::string::npos);
  EXPECT_NE(zero.find("(0 versions)"), std::string::npos);
  EXPECT_EQ(zero.find("{}"), std::string::npos);
}

// Only a JSON object whose "version" is a string in plain X.Y.Z form reads back. A missing file
// and every text below read as nullopt, while extra keys are ignored.
TEST(Sentinel, ReadWriteAndRemind) {
  test::TempHome home;
  EXPECT_EQ(read_sentinel(), std::nullopt);
  for (const char* text :
       {"not json", "{\"other\":\"x\"}", "{\"version\":\"1.10\"}", "{\"version\":\"abc\"}",
        "{\"version\":\"1.10.10-rc1\"}", "{\"version\":\"$(echo pwned)\"}", "{\"version\":\"\"}",
        "{\"version\":\"1.10.10.10\"}", "{\"version\":11010}", "[]"}) {
    write_text(sentinel_path(), text);
    EXPECT_EQ(read_sentinel(), std::nullopt) << text;
  }
  write_text(sentinel_path(), "{\"version\":\"1.10.10\",\"x\":1}");
  EXPECT_EQ(read_sentinel(), "1.10.10");

  // The sentinel holds the compact object alone. Any other file left in the home must end in
  // .lock, so a stray temporary file fails the loop.
  ASSERT_TRUE(write_sentinel("1.10.11"));
  EXPECT_EQ(read_text(sentinel_path()), "{\"version\":\"1.10.11\"}");
  for (const auto& entry : fs::directory_iterator(home.home())) {
    if (entry.is_directory()) continue;  // the home's own folders
    EXPECT_EQ(entry.path().extension(), entry.path() == sentinel_path() ? ".json" : ".lock")
        << entry.path();
  }

  // A bad argument gives status 1 and a message and leaves the sentinel as it was. A good one
  // overwrites it, even with an older version.
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_version_remind("not-a-version"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: <old version> must match X.Y.Z semver\n");
  EXPECT_EQ(read_sentinel(), "1.10.11");
  EXPECT_EQ(run_version_remind("1.10.9"), 0);
  EXPECT_EQ(read_sentinel(), "1.10.9");
}

// Bad input is refused before anything is written, so no sentinel file appears.
TEST(Sentinel, RemindWithoutASentinelCreatesNothingOnBadInput) {
  test::TempHome home;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_version_remind("1.10"), 1);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(fs::exists(sentinel_path()));
}

// Each test gets a fresh home, the override variable unset, and the plugin root at a folder named
// beyond ASCII, so the changelog path goes through UTF-8 conversion.
class VersionPromptTest : public ::testing::Test {
 protected:
  test::TempHome home_;
  Env no_override_{"QVL_OVERRIDE_PKG_VERSION", std::nullopt};
  // A folder name beyond ASCII, as under a user's own name on Windows.
  fs::path plugin_ = home_.root() / platform::path_from_utf8("plügin");
  Env plugin_root_{"CLAUDE_PLUGIN_ROOT", platform::utf8_of(plugin_)};
};

// From sentinel 1.11.20 to current 1.11.22 two releases, 1.11.21 and 1.11.22, lie between, and the
// dates come from the old and new headings. The sentinel then moves to 1.11.22, so a second call
// presents nothing.
TEST_F(VersionPromptTest, PresentedOncePerUpdate) {
  write_text(plugin_ / "CHANGELOG.md",
             "# Changelog\n## [1.11.22] - 2026-06-02\n- c\n## [1.11.21] - 2026-06-01\n- b\n"
             "## [1.11.20] - 2026-05-30\n- a\n");
  ASSERT_TRUE(write_sentinel("1.11.20"));
  const auto block = version_prompt("1.11.22");
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, build_block_reason("1.11.20", "1.11.22", "2026-05-30", "2026-06-02", 2, true));
  EXPECT_EQ(read_sentinel(), "1.11.22");
  EXPECT_EQ(version_prompt("1.11.22"), std::nullopt);
}

// Without a changelog there is no release list to count, so the step count falls back to one and
// both dates are absent.
TEST_F(VersionPromptTest, WithoutAChangelogTheDegradedBlockCountsOneStep) {
  ASSERT_TRUE(write_sentinel("1.11.21"));
  EXPECT_EQ(version_prompt("1.11.22"),
            build_block_reason("1.11.21", "1.11.22", std::nullopt, std::nullopt, 1, false));
}

TEST_F(VersionPromptTest, FirstInstallDowngradeAndOverride) {
  EXPECT_EQ(version_prompt("1.11.22"), std::nullopt);  // first install: recorded only
  EXPECT_EQ(read_sentinel(), "1.11.22");

  ASSERT_TRUE(write_sentinel("2.0.0"));  // a downgrade never presents and keeps the sentinel
  EXPECT_EQ(version_prompt("1.11.22"), std::nullopt);
  EXPECT_EQ(read_sentinel(), "2.0.0");

  // A version that does not fit is no sentinel: replaced, so that the next update shows.
  ASSERT_EQ(run_version_remind("4294967296.0.0"), 0);
  // The sentinel just written holds a version too large to parse, so it reads as no sentinel and
  // is handled like a first install.
  EXPECT_EQ(version_prompt("1.11.22"), std::nullopt);
  EXPECT_EQ(read_sentinel(), "1.11.22");

  // An empty override counts as unset.
  EXPECT_EQ(current_version("1.11.22"), "1.11.22");
  Env empty("QVL_OVERRIDE_PKG_VERSION", "");
  EXPECT_EQ(current_version("1.11.22"), "1.11.22");
  Env forced("QVL_OVERRIDE_PKG_VERSION", "2.0.1");
#ifdef YAV_TEST_OVERRIDES
  EXPECT_EQ(current_version("1.11.22"), "2.0.1");
  EXPECT_TRUE(version_prompt("1.11.22"));
#else
  EXPECT_EQ(current_version("1.11.22"), "1.11.22");  // a release build never reads it
#endif
}

// stop runs the hook at version 1.11.22 and returns what it printed. The status is 0 in every
// case, and empty output means the stop was not held.
TEST_F(VersionPromptTest, StopHookAnswers) {
  auto stop = [](const std::string& input) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_hook_stop(input, "1.11.22"), 0);
    return testing::internal::GetCapturedStdout();
  };
  ASSERT_TRUE(write_sentinel("1.11.21"));
  // Never held: a session already continuing, input that is no hook event, an echo commune.
  for (const char* input : {"{\"stop_hook_active\":true}", "", "not json", "[1]"})
    EXPECT_EQ(stop(input), "") << input;
  {
    Env echo("YAV_ECHO_COMMUNE", "1");
    EXPECT_EQ(stop("{\"stop_hook_active\":false}"), "");
  }
  // None of the refused inputs touched the sentinel, so the next stop still sees 1.11.21 and is
  // held.
  EXPECT_EQ(read_sentinel(), "1.11.21");

  const std::string answer = stop("{\"session_id\":\"s\",\"stop_hook_active\":false}");
  const std::string block =
      build_block_reason("1.11.21", "1.11.22", std::nullopt, std::nullopt, 1, false);
  // A held stop prints one compact JSON object with decision "block" and the block text as reason,
  // then a newline.
  base::Json expected = base::Json::object();
  expected["decision"] = "block";
  expected["reason"] = block;
  EXPECT_EQ(answer, base::dump_compact(expected) + "\n");
  EXPECT_EQ(stop("{\"stop_hook_active\":false}"), "");  // once per update
}

}  // namespace
}  // namespace yav::hooks
