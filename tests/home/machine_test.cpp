/*
 * Checks the machine helpers: which characters an id may hold, where the host name comes from, and
 * how the current branch of a git repository is read. The id check has no length bound and refuses
 * empty, dotted, spaced, slashed, non-ASCII and control input. The host name and branch tests
 * drive their lookups through the HomeTest fixture's env_, scratch folder and PATH.
 */
#include "home/machine.h"

#include <gtest/gtest.h>

#include "support/perch_tree.h"

namespace yav::home {
namespace {

TEST(ValidateIdChars, AcceptsOnlyAsciiLettersDigitsDashAndUnderscore) {
  for (const char* ok : {"a", "alpha", "my_tool", "X-Y-9", "0"}) {
    EXPECT_TRUE(validate_id_chars(ok)) << ok;
  }
  EXPECT_TRUE(validate_id_chars(std::string(200, 'x'))) << "no length bound";
  for (const char* bad : {"", "bad name", "a.b", "a/b", "..", "caf\xc3\xa9", "a\nb"}) {
    EXPECT_FALSE(validate_id_chars(bad)) << bad;
  }
  // Built with length 3 so the NUL stays inside the string.
  EXPECT_FALSE(validate_id_chars(std::string("a\0b", 3)));
}

class Hostname : public yav::testing::HomeTest {};

// A non-empty COMPUTERNAME is returned as is, spaces included. An empty or unset one falls to the
// hostname command, whose output loses its line feed. Once PATH leads nowhere, the answer is
// unknown.
TEST_F(Hostname, TakesComputerNameVerbatimElseTheHostnameCommand) {
  env_.set("COMPUTERNAME", " box-7 ");
  EXPECT_EQ(hostname(), " box-7 ");

  env_.set("COMPUTERNAME", "");
  std::string from_command = hostname();
  EXPECT_FALSE(from_command.empty());
  EXPECT_NE(from_command, " box-7 ");
  EXPECT_EQ(from_command.find('\n'), std::string::npos) << "trimmed";

  env_.unset("COMPUTERNAME");
  env_.set("PATH", (scratch_.path() / "no-such-bin").string());
  EXPECT_EQ(hostname(), "unknown");
}

class HeadBranch : public yav::testing::HomeTest {};

// The freshly initialized repository reports main before any commit. A detached HEAD, a folder
// outside any repository and a missing folder all give the empty string.
TEST_F(HeadBranch, NamesTheBranchOrGivesEmpty) {
  yav::testing::IsolatedGit git(scratch_.path());
  auto repo = work() / "repo";
  git.init(repo);
  EXPECT_EQ(head_branch_or_empty(repo), "main");
  git.run(repo, {"checkout", "-q", "-b", "feature/x"});
  EXPECT_EQ(head_branch_or_empty(repo), "feature/x");

  git.run(repo, {"-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q",
                 "--allow-empty", "-m", "one"});
  git.run(repo, {"checkout", "-q", "--detach"});
  EXPECT_EQ(head_branch_or_empty(repo), "") << "detached HEAD";

  EXPECT_EQ(head_branch_or_empty(work()), "") << "outside a repository";
  EXPECT_EQ(head_branch_or_empty(work() / "missing"), "");
}

}  // namespace
}  // namespace yav::home
