// The stored-context commands of a live agent, run as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kDirective =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT "
    "be offered.\n"
    "-->\n";

class LiveContext : public ::testing::Test {
 protected:
  RunResult yav(const std::vector<std::string>& args) {
    return run_yav(box_, args, "", {{"COMPUTERNAME", "m"}});
  }
  fs::path agent(const std::string& id) const {
    return box_.home() / "psyches/tracked/agents" / id;
  }

  Sandbox box_;
};

// Download prints the stamp lines, then kDirective until drift is suppressed, then the stored body
// without its front matter. A drop file is folded into the stored context once, and the drop file
// itself is kept.
TEST_F(LiveContext, DownloadWithDriftSuppressionAndAPendingDropFile) {
  write_file(agent("alpha") / "live_context.md",
             "---\nmachine: m\nproject: project\nbranch: main\nhead_sha: abc\n---\n# Notes\n");
  const std::string stamps =
      "<psyche-stamp machine=\"m\" project=\"project\" branch=\"main\" head_sha=\"abc\"/>\n"
      "<current machine=\"m\" project=\"project\" commits_since=\"0\" commits_unpulled=\"0\"/>\n";

  // The stamp's machine, project, branch and head_sha come from the stored front matter. With
  // drift not yet suppressed, kDirective follows the two stamp lines.
  RunResult first = yav({"live", "psyche-download", "alpha"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, stamps + kDirective + "# Notes\n");

  // Suppression is keyed by agent and project. It writes the marker alpha__project.marker, and
  // after that download leaves kDirective out.
  RunResult suppressed = yav({"live", "suppress-drift", "alpha", "project"});
  EXPECT_EQ(suppressed.exit_code, 0) << suppressed.err;
  EXPECT_TRUE(fs::exists(box_.home() / "suppressions" / "alpha__project.marker"));
  EXPECT_EQ(yav({"live", "psyche-download", "alpha"}).out, stamps + "# Notes\n");

  const fs::path drop = box_.project() / ".claude" / "alpha-commune.md";
  write_file(drop, "hello");
  struct timespec times[2] = {{1778832000, 0}, {1778832000, 0}};  // 2026-05-15T08:00:00Z
  // Access and modification times are both pinned, so the "written" timestamp in the section
  // heading is fixed and can be compared exactly.
  ASSERT_EQ(::utimensat(AT_FDCWD, drop.c_str(), times, 0), 0);
  const std::string with_drop = stamps +
                                "# Notes\n\n## Pending Commune (written "
                                "2026-05-15T08:00:00+00:00)\nhello\n";
  EXPECT_EQ(yav({"live", "psyche-download", "alpha"}).out, with_drop);
  // The next session start finds the section stored once, and no second copy is added.
  EXPECT_EQ(yav({"live", "psyche-download", "alpha"}).out, with_drop);
  // The stored file keeps its front matter and gains the section after the body, separated by a
  // blank line.
  EXPECT_EQ(read(agent("alpha") / "live_context.md"),
            "---\nmachine: m\nproject: project\nbranch: main\nhead_sha: abc\n---\n# Notes\n"
            "\n## Pending Commune (written 2026-05-15T08:00:00+00:00)\nhello\n");
  EXPECT_TRUE(fs::exists(drop));
}

// An unknown agent is not an error for download: exit 0, empty stdout, and a notice on stderr. Ids
// or project names that could leave their folder, such as "../x", "..", or "a/b", fail with exit
// 1.
TEST_F(LiveContext, AnswersForNothingStoredAndBadInput) {
  RunResult none = yav({"live", "psyche-download", "ghost"});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("NO-CONTEXT:ghost (no stored context)\n"), std::string::npos);

  RunResult bad = yav({"live", "psyche-download", "../x"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "INVALID_ID:../x\n");

  RunResult no_id = yav({"live", "psyche-download"});
  EXPECT_EQ(no_id.exit_code, 1);

  EXPECT_EQ(yav({"live", "suppress-drift", "alpha", ".."}).err, "INVALID_ID:..\n");
  EXPECT_EQ(yav({"live", "suppress-drift", "alpha", "a/b"}).exit_code, 1);
  // With no words after the agent id, amend-signoff refuses before it looks for stored context.
  EXPECT_EQ(yav({"live", "amend-signoff", "alpha"}).err, "empty amendment body\n");
  RunResult nothing = yav({"live", "amend-signoff", "ghost", "a", "note"});
  EXPECT_EQ(nothing.exit_code, 1);
  EXPECT_NE(nothing.err.find("NO-CONTEXT:ghost (nothing to amend \u2014 no stored context)"),
            std::string::npos);
}

// Only "..", or a name with a slash, is refused; a dot inside a project name still gives a plain
// marker file.
TEST_F(LiveContext, ProjectNamesWithADotCanBeSuppressed) {
  RunResult done = yav({"live", "suppress-drift", "alpha", "my.app"});
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(fs::exists(box_.home() / "suppressions" / "alpha__my.app.marker"));
}

// The amendment is appended after a blank line under a timestamped heading. A front matter with
// machine and project follows, then the argument words joined by spaces. The agent folder is a git
// repository that gets a commit.
TEST_F(LiveContext, AmendmentIsAppendedAndCommitted) {
  write_file(agent("alpha") / "live_context.md", "# baseline context\nprior state\n");
  RunResult amended = yav({"live", "amend-signoff", "alpha", "post-signoff", "note"});
  ASSERT_EQ(amended.exit_code, 0) << amended.err;
  const std::string text = read(agent("alpha") / "live_context.md");
  EXPECT_TRUE(text.starts_with("# baseline context\nprior state\n\n## Post-Signoff Amendment ("))
      << text;
  EXPECT_TRUE(text.ends_with("\n---\npost-signoff note\n")) << text;
  EXPECT_NE(text.find(")\n---\nmachine: m\nproject: project\n---\n"), std::string::npos) << text;

  // The subject of the newest commit names the agent and repeats the amendment text.
  Process git({"/usr/bin/git", "-C", agent("alpha").string(), "log", "-1", "--format=%s"},
              sandbox_options(box_));
  ASSERT_EQ(git.wait_exit(), 0);
  EXPECT_EQ(git.out(), "amend-signoff: alpha live_context \u2014 post-signoff note\n");
}

}  // namespace
}  // namespace yav::e2e
