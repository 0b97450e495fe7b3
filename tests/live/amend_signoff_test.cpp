/*
 * Tests how a post-signoff amendment is added to an agent's stored live_context.md. A stamped
 * "Post-Signoff Amendment" section is appended and committed on the agent's branch. The fixture
 * enters a project and makes agent alpha's worktree before each test, so alpha always starts with
 * a ready store. The cases cover the section layout after the stored head, the commune cursor,
 * refused input, a stored file that is a link, a missing git, and a history store that cannot be
 * set up.
 */
#include "live/amend_signoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "live/commands.h"
#include "live/support/live_fixture.h"
#include "store/stamp.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

class AmendSignoff : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    enter(root() / "proj");
    ASSERT_TRUE(store::ensure_agent_worktree("alpha"));
  }
  fs::path stored() const { return agent_dir("alpha") / "live_context.md"; }
  // Finds overlapping occurrences too, since each search restarts one byte past the previous
  // match.
  std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// The head ends in three newlines; they are cut to a single blank line before the first section
// heading. The first amendment's leading spaces are trimmed. Each section carries its own stamp,
// and the newest commit is titled with the last amendment.
TEST_F(AmendSignoff, SectionsFollowTheStoredHeadUnchanged) {
  const std::string head = store::yaml_frontmatter(store::stamp()) +
                           "<!-- qvl:source=direct qvl:routed_at=2026-01-01T00:00:00Z -->\n"
                           "initial body\n\n\n";
  write_file(stored(), head);
  ASSERT_TRUE(amend_signoff_result("alpha", "  first amendment\n"));
  ASSERT_TRUE(amend_signoff_result("alpha", "second amendment\nsecond line"));
  const std::string text = read_text(stored());
  EXPECT_TRUE(text.starts_with(head.substr(0, head.size() - 2) + "\n## Post-Signoff Amendment ("))
      << text;
  EXPECT_EQ(count(text, "## Post-Signoff Amendment ("), 2u);
  EXPECT_EQ(count(text, ")\n---\nmachine: "), 2u);
  EXPECT_NE(text.find("---\nfirst amendment\n\n## Post-Signoff"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("---\nsecond amendment\nsecond line\n")) << text;
  EXPECT_EQ(subjects(agent_dir("alpha"), "a-alpha").front(),
            "amend-signoff: alpha live_context \u2014 second amendment");
}

// A successful amendment writes a positive epoch into the agent's .last-commune-epoch file under
// yavery.
TEST_F(AmendSignoff, MovesTheCommuneCursor) {
  write_file(stored(), "# baseline context\nprior state\n");
  fs::create_directories(home() / "yavery" / "alpha");
  ASSERT_TRUE(amend_signoff_result("alpha", "post-signoff note"));
  EXPECT_GT(std::stoll(read_text(home() / "yavery" / "alpha" / ".last-commune-epoch")), 0);
}

// A whitespace-only body, an id that climbs out of the agents folder, and an agent with no stored
// context each get their own refusal text before anything is written.
TEST_F(AmendSignoff, RefusalsLeaveTheFileAlone) {
  write_file(stored(), "kept\n");
  EXPECT_EQ(amend_signoff_result("alpha", " \n\t").error(), "empty amendment body");
  EXPECT_EQ(amend_signoff_result("../x", "note").error(), "INVALID_ID:../x");
  EXPECT_EQ(amend_signoff_result("ghost", "note").error(),
            "NO-CONTEXT:ghost (nothing to amend \u2014 no stored context)");
  EXPECT_EQ(read_text(stored()), "kept\n");
}

// The link's target must stay unchanged, and its text must never reach the branch's history.
TEST_F(AmendSignoff, AStoredFileThatIsALinkIsNeitherReadNorCommitted) {
  write_file(root() / "secret", "outside text\n");
  fs::create_symlink(root() / "secret", stored());
  EXPECT_FALSE(amend_signoff_result("alpha", "note"));
  EXPECT_EQ(read_text(root() / "secret"), "outside text\n");
  EXPECT_EQ(git(agent_dir("alpha"), {"log", "-p", "a-alpha"}).find("outside text"),
            std::string::npos);
}

// With git unreachable, the section is still written to the empty file, and the failed commit is
// warned about once rather than on every later failure.
TEST_F(AmendSignoff, WithoutGitTheSectionIsStillWrittenAndOneWarningGiven) {
  write_file(agent_dir("beta") / "live_context.md", "");
  hide_git();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(amend_signoff_result("beta", "offline note"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count(err, "WARNING: tracked commit failed for beta: "), 1u) << err;
  EXPECT_NE(err.find("(payload still on disk; further failures silenced)"), std::string::npos);
  EXPECT_TRUE(read_text(agent_dir("beta") / "live_context.md")
                  .starts_with("\n\n## Post-Signoff Amendment ("));
}

// A history store that cannot be set up may hold the stored context where it is not found
// (here: left aside by a salvage that was cut off, and the seed's lock kept past the wait).
// Neither the amendment nor the download takes that for an agent without context: both say
// what failed. Once the store can be set up, the context is found and amended.
TEST_F(AmendSignoff, AStoreThatCannotBeSetUpIsNotTakenForNoContext) {
  // The context exists only in a salvage folder beside the place where the agent's worktree would
  // be.
  write_file(tracked() / "agents" / "gamma.salvage-20260101T000000" / "live_context.md",
             "remember this\n");
  const std::string busy = "io error: " + (tracked() / "seed").string() +
                           ": busy (another yav process kept it locked for more than the wait)";
  {
    // The seed's lock is held past a 50 ms wait, so store setup fails. Both calls must then report
    // STORE_FAILED with the busy reason rather than NO-CONTEXT.
    store::testing::LockHolder holder(tracked() / "seed");
    store::ScopedWorktreeLockWait short_wait(std::chrono::milliseconds(50));
    EXPECT_EQ(amend_signoff_result("gamma", "note").error(),
              "STORE_FAILED:gamma (nothing amended \u2014 the history store could not be set "
              "up: " +
                  busy + ")");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_psyche_download("gamma"), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "STORE_FAILED:gamma (stored context not readable \u2014 the history store could not "
              "be set up: " +
                  busy + ")\n");
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // With the lock released, the store is set up and the salvaged context is found, shown and then
  // amended in place.
  EXPECT_EQ(run_psyche_download("gamma"), 0);
  const std::string payload = ::testing::internal::GetCapturedStdout();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_NE(payload.find("remember this\n"), std::string::npos) << payload;
  ASSERT_TRUE(amend_signoff_result("gamma", "note"));
  EXPECT_TRUE(read_text(agent_dir("gamma") / "live_context.md").starts_with("remember this\n"));
  EXPECT_EQ(subjects(agent_dir("gamma"), "a-gamma").front(),
            "amend-signoff: gamma live_context \u2014 note");
}

}  // namespace
}  // namespace yav::live
