/*
 * Tests the payload-commit path of the store: how a commit subject is built and capped, and how
 * agent and project payload commits behave in their worktrees. The pure tests check
 * compose_commit_subject and cap_short_50 against fixed inputs. The fixture tests first create a
 * worktree with ensure_agent_worktree or ensure_project_worktree, write files into it, commit a
 * named list of them, and read the result back through git log and git show. Several tests plant
 * hostile global git settings, hooks or a fake git first, to show the commit still lands.
 */
#include "store/payload_commit.h"

#include <gtest/gtest.h>

#include <string>

#include "store/sessions_log.h"
#include "store/store_health.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

// Each case traces one rule of the subject: kind, id and source joined by spaces, then an em dash
// and the first line of the body. An empty or whitespace-only body, or one whose first line is
// empty, drops the dash entirely; a 60-character body is cut to 50 characters plus an ellipsis.
TEST(CommitSubject, Compose) {
  struct Case {
    const char* kind;
    const char* source;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"commune", "echo", "hello world", "commune: alpha echo \u2014 hello world"},
      {"commune", "echo", "phase 24 wave 2 done",
       "commune: alpha echo \u2014 phase 24 wave 2 done"},
      {"commune", "echo", "first\nsecond", "commune: alpha echo \u2014 first"},
      {"commune", "echo", "", "commune: alpha echo"},
      {"signoff", "init_signoff", "   \n  ", "signoff: alpha init_signoff"},
      {"commune", "echo", "\nlater lines do not count", "commune: alpha echo"},
      {"commune", "echo", std::string(60, 'a'),
       "commune: alpha echo \u2014 " + std::string(50, 'a') + "\u2026"},
      {"context-save", "echo", "ok", "context-save: alpha echo \u2014 ok"},
  };
  // The body is streamed on failure so a failing case names its input.
  for (const auto& c : cases)
    EXPECT_EQ(compose_commit_subject(c.kind, "alpha", c.source, c.body), c.want) << c.body;
}

// The cap counts code points, not bytes: 51 rockets, four bytes each in UTF-8, become 50 rockets
// plus an ellipsis, while exactly 50 ASCII characters pass untouched. Input of only spaces or
// newlines yields an empty string.
TEST(CommitSubject, CapShort50) {
  EXPECT_EQ(cap_short_50(""), "");
  EXPECT_EQ(cap_short_50("   "), "");
  EXPECT_EQ(cap_short_50("\n\n"), "");
  EXPECT_EQ(cap_short_50("short body"), "short body");
  EXPECT_EQ(cap_short_50(std::string(50, 'a')), std::string(50, 'a'));
  std::string wide, want;
  for (int i = 0; i < 51; ++i) wide += "\U0001F680";
  for (int i = 0; i < 50; ++i) want += "\U0001F680";
  EXPECT_EQ(cap_short_50(wide), want + "\u2026");
}

class PayloadCommitTest : public StoreTest {
 protected:
  // Full message of the newest commit, so subject and trailers can be checked together.
  std::string message(const fs::path& dir) { return git(dir, {"log", "-1", "--format=%B"}); }
};

// A commit slower than a query may take is still a commit: writes get the write limit.
TEST_F(PayloadCommitTest, WritesOutlastTheQueryLimit) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  ASSERT_TRUE(ensure_project_worktree("tool"));
  // The wrapper sleeps one second only when an argument is "commit" and otherwise hands straight
  // to the real git, so only the commit step is slow.
  fake_tool("git",
            "for a in \"$@\"; do [ \"$a\" = commit ] && sleep 1; done; exec /usr/bin/git \"$@\"");
  // The first limit, 300 ms, is shorter than the one-second sleep and the other three are a
  // minute, so both commits can succeed only if they run under a longer limit than the 300 ms one.
  ScopedGitLimits limits(GitLimits{std::chrono::milliseconds(300), std::chrono::minutes(1),
                                   std::chrono::minutes(1), std::chrono::minutes(1)});
  testing::write_file(tracked() / "agents" / "alpha" / "note.md", "agent");
  ASSERT_TRUE(commit_agent_payload("alpha", {"note.md"}, "agent note"));
  testing::write_file(tracked() / "projects" / "tool" / "note.md", "project");
  ASSERT_TRUE(commit_project_payload("tool", {"note.md"}, "project note"));
  // front() is the newest subject on HEAD.
  EXPECT_EQ(subjects(tracked() / "agents" / "alpha", "HEAD").front(), "agent note");
  EXPECT_EQ(subjects(tracked() / "projects" / "tool", "HEAD").front(), "project note");
}

TEST_F(PayloadCommitTest, AgentCommitCarriesSubjectAndTrailers) {
  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  testing::write_file(*worktree / "live_context.md", "ctx\n");
  testing::write_file(*worktree / "info.json", "{}");
  const std::string subject = compose_commit_subject("commune", "alpha", "echo", "hello world");
  auto committed = commit_agent_payload("alpha", {"live_context.md", "info.json"}, subject);
  ASSERT_TRUE(committed) << committed.error().display();

  const std::string msg = message(*worktree);
  // rfind with position 0 is a starts-with check: the subject, a blank line, the Machine trailer
  // with the fixture host, then a Project trailer.
  EXPECT_EQ(msg.rfind(subject + "\n\nMachine: host1\nProject: ", 0), 0u) << msg;
  // The trailers read back through git's own trailer parser.
  const std::string trailers =
      git(*worktree, {"log", "-1", "--format=%(trailers:key=Machine,key=Project,valueonly)"});
  // With valueonly, git prints the Machine value first, so the output must start with host1.
  EXPECT_EQ(trailers.rfind("host1\n", 0), 0u) << trailers;
  // Only the two named files are in the commit, in git's sorted order.
  EXPECT_EQ(git(*worktree, {"show", "--name-only", "--format=", "HEAD"}),
            "info.json\nlive_context.md");
  // The author is fixed by the store, not taken from the user's identity.
  EXPECT_EQ(git(*worktree, {"log", "-1", "--format=%an <%ae>"}),
            "qvl-bootstrap <qvl-bootstrap@local.invalid>");
}

TEST_F(PayloadCommitTest, ProjectCommitHasNoProjectTrailerAndReusesItsBranch) {
  const auto worktree = ensure_project_worktree("webapp");
  ASSERT_TRUE(worktree);
  // Two writers commit one after another to the same project; both commits must land on the one
  // branch p-webapp, newest first, above the seed commit.
  for (const std::string writer : {"alpha.md", "beta.md"}) {
    testing::write_file(*worktree / writer, writer);
    auto committed = commit_project_payload("webapp", {writer}, "from " + writer);
    ASSERT_TRUE(committed) << committed.error().display();
  }
  EXPECT_EQ(subjects(*worktree, "p-webapp"),
            (std::vector<std::string>{"from beta.md", "from alpha.md", "init: tracked seed"}));
  // A project commit carries the Machine trailer but no Project trailer.
  EXPECT_EQ(message(*worktree).find("Project: "), std::string::npos);
  EXPECT_NE(message(*worktree).find("\n\nMachine: host1"), std::string::npos);
}

TEST_F(PayloadCommitTest, NothingToCommitFails) {
  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  // An empty file list, an unchanged file and a missing file each come back as GitFailed; the
  // missing-file error names the file.
  auto empty = commit_agent_payload("alpha", {}, "nothing");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, TrackedError::Kind::GitFailed);

  testing::write_file(*worktree / "live_context.md", "ctx\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "first"));
  auto unchanged = commit_agent_payload("alpha", {"live_context.md"}, "again");
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().kind, TrackedError::Kind::GitFailed);

  auto missing = commit_agent_payload("alpha", {"no-such-file.md"}, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TrackedError::Kind::GitFailed);
  EXPECT_NE(missing.error().display().find("no-such-file.md"), std::string::npos);

  // An id holding a path step is refused with InvalidId.
  auto bad = commit_agent_payload("../etc", {"x"}, "s");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TrackedError::Kind::InvalidId);
}

TEST_F(PayloadCommitTest, UserSigningHooksAndMissingIdentityDoNotMatter) {
  // Hooks that always exit 1, forced signing with false as the signing program, and useConfigOnly
  // with no identity would each make a plain git commit fail.
  const auto hooks = root() / "hooks";
  testing::write_file(hooks / "pre-commit", "#!/bin/sh\nexit 1\n");
  testing::write_file(hooks / "commit-msg", "#!/bin/sh\nexit 1\n");
  // Execute permission is set so git would really run these hooks.
  fs::permissions(hooks / "pre-commit", fs::perms::owner_all);
  fs::permissions(hooks / "commit-msg", fs::perms::owner_all);
  testing::write_file(global_config(),
                      "[commit]\n\tgpgsign = true\n[gpg]\n\tprogram = false\n"
                      "[core]\n\thooksPath = " +
                          hooks.string() + "\n[user]\n\tuseConfigOnly = true\n");
  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree) << worktree.error().display();
  testing::write_file(*worktree / "live_context.md", "ctx\n");
  auto committed = commit_agent_payload("alpha", {"live_context.md"}, "signed nowhere");
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(subjects(*worktree, "HEAD").front(), "signed nowhere");
}

// Settings a careful user may hold globally: git refuses bare repositories found by
// discovery, and a global ignore file hides logs and notes. Neither may stop the store.
TEST_F(PayloadCommitTest, UserRepositorySafetyAndIgnoreRulesDoNotMatter) {
  // The ignore patterns cover every kind of file this test writes, logs included.
  testing::write_file(root() / "global-ignore", "*.log\n*.md\n*.json\n");
  // showUntrackedFiles = no would hide notes.txt from a plain status, which is why the doctor
  // check follows.
  testing::write_file(global_config(),
                      "[safe]\n\tbareRepository = explicit\n[core]\n\texcludesFile = " +
                          (root() / "global-ignore").string() +
                          "\n[status]\n\tshowUntrackedFiles = no\n");
  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree) << worktree.error().display();
  testing::write_file(*worktree / "live_context.md", "ctx\n");
  auto committed = commit_agent_payload("alpha", {"live_context.md"}, "ignored nowhere");
  ASSERT_TRUE(committed) << committed.error().display();
  ASSERT_TRUE(append_session_entry("alpha", "uuid", "boot"));
  // The seal commits sessions.log even though *.log is globally ignored.
  auto sealed = seal_and_rotate("alpha", 1);
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(subjects(*worktree, "HEAD"),
            (std::vector<std::string>{"sessions: alpha seal gen 1", "ignored nowhere",
                                      "init: tracked seed"}));

  // The doctor counts an untracked file as a change all the same.
  testing::write_file(*worktree / "notes.txt", "x\n");
  const DoctorStatus status = doctor_status();
  ASSERT_TRUE(status.seed_initialized);
  bool seen = false;
  for (const auto& row : status.rows) {
    if (row.name != "alpha") continue;
    seen = true;
    EXPECT_EQ(row.state.kind, WorktreeState::Kind::Dirty) << debug_string(row);
  }
  EXPECT_TRUE(seen) << debug_string(status);
}

TEST_F(PayloadCommitTest, FileNamesAreNeverOptions) {
  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  // A file named -A, if read as an option by git add, would stage everything, other.md included;
  // the commit must hold only -A.
  testing::write_file(*worktree / "-A", "dash\n");
  testing::write_file(*worktree / "other.md", "must stay unstaged\n");
  ASSERT_TRUE(commit_agent_payload("alpha", {"-A"}, "dash file"));
  EXPECT_EQ(git(*worktree, {"show", "--name-only", "--format=", "HEAD"}), "-A");
}

}  // namespace
}  // namespace yav::store
