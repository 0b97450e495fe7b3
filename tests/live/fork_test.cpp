/*
 * Tests fork_files_only, which copies a source agent's live_context.md and, when present,
 * memformat.xml into a new agent's worktree and commits them there. Before each test, the fixture
 * enters a project folder and creates the source agent's worktree. The cases check the copied text
 * and the commit subject, and a refusal for each kind of error with its exact message. They also
 * check that symbolic links planted for the new perch, for its worktree or for a source file are
 * refused rather than followed.
 */
#include "live/fork.h"

#include <gtest/gtest.h>

#include <string>

#include "live/support/live_fixture.h"
#include "store/worktree.h"

namespace yav::live {
namespace {

namespace fs = std::filesystem;
using store::testing::read_text;
using store::testing::write_file;

class Fork : public testing::LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    // Every fork needs the source worktree; the assert stops the test at once if it cannot be
    // made.
    enter(root() / "proj");
    ASSERT_TRUE(store::ensure_agent_worktree("src"));
  }
};

TEST_F(Fork, CopiesContextAndMemformatAndCommits) {
  write_file(agent_dir("src") / "live_context.md", "ctx body\n");
  write_file(agent_dir("src") / "memformat.xml", "<memformat>x</memformat>");
  ASSERT_TRUE(fork_files_only("src", "alpha"));
  EXPECT_EQ(read_text(agent_dir("alpha") / "live_context.md"), "ctx body\n");
  EXPECT_EQ(read_text(agent_dir("alpha") / "memformat.xml"), "<memformat>x</memformat>");
  // The newest commit on a-alpha is the fork. With memformat.xml copied, its subject names
  // memformat; the second fork below, without that file, names live_context instead.
  EXPECT_EQ(subjects(agent_dir("alpha"), "a-alpha").front(),
            "context-save: alpha memformat \u2014 fork");
  // The fork leaves the source file as it was.
  EXPECT_EQ(read_text(agent_dir("src") / "live_context.md"), "ctx body\n");

  fs::remove(agent_dir("src") / "memformat.xml");
  ASSERT_TRUE(fork_files_only("src", "beta"));
  // memformat.xml is optional: when the source lacks it, the fork still succeeds and simply copies
  // nothing for it.
  EXPECT_FALSE(fs::exists(agent_dir("beta") / "memformat.xml"));
  EXPECT_EQ(subjects(agent_dir("beta"), "a-beta").front(),
            "context-save: beta live_context \u2014 fork");
}

TEST_F(Fork, RefusalsByKind) {
  write_file(agent_dir("src") / "live_context.md", "ctx\n");
  // A perch record under home/yavery/taken is enough to make "taken" a collision.
  write_file(home() / "yavery" / "taken" / "info.json", "{}");
  // Each row is (source id, new id) with the exact error expected. The kinds are: identical ids, a
  // source with no stored context, an invalid new id, an invalid source id, and a new id that
  // already has a perch.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"src", "src"}, "INVALID_FORK:src src and new_id must differ"},
      {{"never-used", "x"},
       "NO_CONTEXT:never-used (no agents/never-used/live_context.md \u2014 "
       "nothing to fork)"},
      {{"src", "../e"},
       "INVALID_NEW_ID:../e (invalid agent_id '../e': must match "
       "[A-Za-z0-9_-]{1,64})"},
      {{"../etc/passwd", "x"},
       "INVALID_SRC:../etc/passwd (invalid agent_id '../etc/passwd': "
       "must match [A-Za-z0-9_-]{1,64})"},
      {{"src", "taken"}, "COLLISION:taken already has a perch (use a different new_id)"},
  };
  for (const auto& [ids, error] : cases) {
    auto result = fork_files_only(ids.first, ids.second);
    ASSERT_FALSE(result) << error;
    EXPECT_EQ(result.error(), error);
  }
}

// Links planted for the new id's perch or worktree: refused, never followed (nor a crash).
TEST_F(Fork, LinkedPerchOrWorktreeOfTheNewIdIsRefused) {
  write_file(agent_dir("src") / "live_context.md", "ctx\n");
  fs::create_directories(root() / "outside");
  fs::create_directories(home() / "yavery");
  // A perch folder that is a symlink still counts as an existing perch, so the fork stops with
  // COLLISION.
  fs::create_directory_symlink(root() / "outside", home() / "yavery" / "linked");
  EXPECT_EQ(fork_files_only("src", "linked").error(),
            "COLLISION:linked already has a perch (use a different new_id)");
  // A symlink at the new agent's worktree path is not a perch, so the fork gets as far as copying
  // and fails there with COPY_FAILED.
  fs::create_directory_symlink(root() / "outside", agent_dir("elsewhere"));
  auto result = fork_files_only("src", "elsewhere");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("COPY_FAILED:")) << result.error();
  // The link target stays empty, so nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(root() / "outside"));
}

TEST_F(Fork, ALinkedSourceFileIsNotCopied) {
  write_file(root() / "secret", "outside\n");
  // A source context file that is a symlink makes the copy fail, and the linked file's text never
  // reaches the new agent.
  fs::create_symlink(root() / "secret", agent_dir("src") / "live_context.md");
  auto result = fork_files_only("src", "alpha");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("COPY_FAILED:")) << result.error();
  EXPECT_FALSE(fs::exists(agent_dir("alpha") / "live_context.md"));
}

}  // namespace
}  // namespace yav::live
