#include "store/store_health.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "store/git_runner.h"
#include "store/payload_commit.h"
#include "store/store_git.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::StoreTest;

TEST(StoreHealthParsers, WorktreePorcelain) {
  const std::string text =
      "worktree /t/seed\nbare\n\n"
      "worktree /t/agents/alpha\nHEAD 0123\nbranch refs/heads/a-alpha\n\n"
      "worktree /t/agents/gone\nHEAD 0123\nbranch refs/heads/a-gone\n"
      "prunable gitdir file points to non-existent location\n\n"
      "worktree /t/detached\nHEAD 0123\ndetached\nlocked\n\n\n";
  const std::vector<RawWorktreeEntry> want{
      {"/t/seed", std::nullopt, true, false},
      {"/t/agents/alpha", "refs/heads/a-alpha", false, false},
      {"/t/agents/gone", "refs/heads/a-gone", false, true},
      {"/t/detached", std::nullopt, false, false},
  };
  EXPECT_EQ(parse_worktree_porcelain(text), want);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_worktree_porcelain(crlf), want);
  EXPECT_TRUE(parse_worktree_porcelain("").empty());
  EXPECT_TRUE(parse_worktree_porcelain("bare\n\n").empty());
}

TEST(StoreHealthParsers, BranchesAndOrphans) {
  using P = std::optional<std::pair<HealthScope, std::string>>;
  EXPECT_EQ(reverse_map_branch("refs/heads/a-alpha"), (P{{HealthScope::Agent, "alpha"}}));
  EXPECT_EQ(reverse_map_branch("refs/heads/p-web"), (P{{HealthScope::Project, "web"}}));
  for (const char* none : {"refs/heads/main", "refs/heads/a-", "refs/heads/x-foo", "a-alpha"})
    EXPECT_EQ(reverse_map_branch(none), std::nullopt) << none;

  EXPECT_EQ(
      parse_prune_orphans("Removing worktrees/alpha: gitdir file points to non-existent location\n"
                          "Removing worktrees/beta: gitdir file points to non-existent location\n"
                          "  Removing worktrees/gamma\n"
                          "Removing worktrees/: nothing\n"
                          "Something else worktrees/delta\n"),
      (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(parse_prune_orphans("").empty());
  EXPECT_TRUE(parse_prune_orphans("\n").empty());
}

class StoreHealthTest : public StoreTest {};

TEST_F(StoreHealthTest, FollowsTheStoreThroughItsStates) {
  DoctorStatus fresh = doctor_status();
  EXPECT_FALSE(fresh.git_missing);
  EXPECT_FALSE(fresh.seed_initialized);
  EXPECT_TRUE(fresh.rows.empty());

  const auto worktree = ensure_agent_worktree("alpha");
  ASSERT_TRUE(worktree);
  ASSERT_TRUE(ensure_project_worktree("web"));
  auto row_of = [](const DoctorStatus& status, const std::string& name) {
    for (const auto& row : status.rows)
      if (row.name == name) return std::optional<WorktreeRow>(row);
    return std::optional<WorktreeRow>();
  };

  DoctorStatus status = doctor_status();
  EXPECT_TRUE(status.seed_initialized) << debug_string(status);
  ASSERT_FALSE(status.rows.empty());
  EXPECT_EQ(status.rows.front(), (WorktreeRow{HealthScope::Bare, "", "", {}}));
  EXPECT_EQ(row_of(status, "alpha"), (WorktreeRow{HealthScope::Agent, "alpha", "a-alpha", {}}));
  EXPECT_EQ(row_of(status, "web"), (WorktreeRow{HealthScope::Project, "web", "p-web", {}}));

  testing::write_file(*worktree / "live_context.md", "ctx\n");
  EXPECT_EQ(row_of(doctor_status(), "alpha")->state,
            (WorktreeState{WorktreeState::Kind::Dirty, 1}));
  ASSERT_TRUE(commit_agent_payload("alpha", {"live_context.md"}, "ctx"));
  EXPECT_EQ(row_of(doctor_status(), "alpha")->state,
            (WorktreeState{WorktreeState::Kind::LocalOnly, 1}));

  fs::remove_all(*worktree);
  status = doctor_status();
  EXPECT_EQ(status.orphans, std::vector<std::string>{"alpha"}) << debug_string(status);
  EXPECT_FALSE(row_of(status, "alpha"));
}

// The worktrees are looked at side by side; each row still carries its own worktree's state,
// in the order of git's worktree list, and an orphan found beside them is still reported.
TEST_F(StoreHealthTest, ManyWorktreesKeepTheirOwnStatesInListOrder) {
  constexpr int kWorktrees = 12;
  std::map<std::string, WorktreeState> want;
  for (int i = 0; i < kWorktrees; ++i) {
    const std::string name = "w" + std::to_string(i);
    const auto worktree = ensure_agent_worktree(name);
    ASSERT_TRUE(worktree) << name;
    // As many changed files as the number says (0: clean), or a commit of its own.
    if (i % 4 == 3) {
      testing::write_file(*worktree / "live_context.md", "ctx\n");
      ASSERT_TRUE(commit_agent_payload(name, {"live_context.md"}, "ctx"));
      want[name] = {WorktreeState::Kind::LocalOnly, 1};
      continue;
    }
    for (int f = 0; f < i % 4; ++f) testing::write_file(*worktree / fmt::format("f{}", f), "x");
    want[name] = i % 4 == 0
                     ? WorktreeState{}
                     : WorktreeState{WorktreeState::Kind::Dirty, static_cast<std::uint64_t>(i % 4)};
  }
  const auto gone = ensure_agent_worktree("gone");
  ASSERT_TRUE(gone);
  fs::remove_all(*gone);

  const DoctorStatus status = doctor_status();
  std::vector<std::string> listed;
  for (const auto& entry : parse_worktree_porcelain(
           run_store_git({"-C", tracked().string() + "/seed", "worktree", "list", "--porcelain"},
                         std::nullopt, git_limits().query)
               .value_or(""))) {
    if (entry.branch && !entry.prunable) listed.push_back(entry.branch->substr(13));
  }
  std::vector<std::string> rows;
  for (const auto& row : status.rows) {
    if (row.scope == HealthScope::Bare) continue;
    rows.push_back(row.name);
    EXPECT_EQ(row.state, want.at(row.name)) << row.name;
  }
  EXPECT_EQ(rows, listed);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kWorktrees));
  EXPECT_EQ(status.orphans, std::vector<std::string>{"gone"}) << debug_string(status);
}

TEST_F(StoreHealthTest, GitMissing) {
  hide_git();
  const DoctorStatus status = doctor_status();
  EXPECT_TRUE(status.git_missing);
  EXPECT_FALSE(status.seed_initialized);
  EXPECT_FALSE(fs::exists(tracked()));
}

}  // namespace
}  // namespace yav::store
