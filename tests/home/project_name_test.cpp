/*
 * Checks how a project name is derived. parse_remote_basename reads a remote address.
 * project_name_from_cwd_path prefers the nearest git ancestor's folder name, and otherwise takes
 * the directory's own name only if it exists and its characters pass. The psyche store and its
 * subfolders are excluded, except for linked worktrees. derive_current_repo_names combines the
 * current repository and its origin. The last tests read a Self perch's recorded cwd and the route
 * guard window from the planning config.
 */
#include "home/project_name.h"

#include <gtest/gtest.h>

#include "home/layout.h"
#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::CurrentDir;
using yav::testing::spit;

TEST(ParseRemoteBasename, TakesTheLastPartWithoutOneGitSuffix) {
  struct Case {
    const char* address;
    std::optional<std::string> expected;
  };
  // Takes the text after the last '/' or ':' and removes one trailing ".git", compared
  // case-sensitively. So "repo.git.git" keeps one suffix, "Repo.GIT" keeps all of it, and an empty
  // remainder gives nothing.
  const Case cases[] = {
      {"git@github.example:org/repo.git", "repo"},
      {"https://host.example/org/repo.git", "repo"},
      {"https://host.example/org/repo", "repo"},
      {"host:repo", "repo"},
      {"repo.git.git", "repo.git"},
      {"", std::nullopt},
      {"https://host.example/org/", std::nullopt},
      {"https://host.example/org/.git", std::nullopt},
      {"org/Repo.GIT", "Repo.GIT"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_remote_basename(c.address), c.expected) << c.address;
}

class ProjectName : public yav::testing::HomeTest {
 protected:
  // Repositories are created through this helper in the test's scratch space.
  yav::testing::IsolatedGit git_{scratch_.path()};
};

TEST_F(ProjectName, NamesTheNearestGitAncestorElseASafeExistingDirectory) {
  auto repo = work() / "my.repo";
  git_.init(repo);
  fs::create_directories(repo / "src" / "x");
  fs::create_directories(work() / "not_a_repo");
  fs::create_directories(work() / "bad name");
  fs::create_directories(work() / "dotted.dir");

  struct Case {
    fs::path path;
    std::optional<std::string> expected;
  };
  // A name from a git ancestor may hold any character, but a plain directory's name with a space
  // or a dot is refused. Missing paths and paths ending in ".." also give nothing.
  const Case cases[] = {
      {repo / "src" / "x", "my.repo"},  // any characters from a git ancestor
      {repo, "my.repo"},
      {fs::path(repo.string() + "/"), "my.repo"},
      {work() / "not_a_repo", "not_a_repo"},
      {work() / "bad name", std::nullopt},
      {work() / "dotted.dir", std::nullopt},
      {work() / "does-not-exist", std::nullopt},
      {work() / "not_a_repo" / "..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(project_name_from_cwd_path(c.path), c.expected) << c.path;
  }
  // With no .git anywhere above, git_ancestor_basename gives nothing rather than the folder's
  // name.
  EXPECT_EQ(git_ancestor_basename(repo / "src" / "x"), "my.repo");
  EXPECT_EQ(git_ancestor_basename(work() / "not_a_repo"), std::nullopt);
}

TEST_F(ProjectName, KeepsTheHistoryStoreOutButNamesItsWorktrees) {
  fs::path store = psyche_dir();
  fs::create_directories(store / ".git");
  fs::create_directories(store / "agents" / "sub");
  EXPECT_EQ(project_name_from_cwd_path(store), std::nullopt);
  EXPECT_EQ(project_name_from_cwd_path(store / "agents" / "sub"), std::nullopt);

  // A linked worktree inside the store: its .git is a file.
  fs::create_directories(store / "projects" / "alpha");
  spit(store / "projects" / "alpha" / ".git", "gitdir: ../../seed/.git/worktrees/alpha\n");
  EXPECT_EQ(project_name_from_cwd_path(store / "projects" / "alpha"), "alpha");

  // "tracked" elsewhere is an ordinary repository.
  git_.init(work() / "tracked");
  EXPECT_EQ(project_name_from_cwd_path(work() / "tracked"), "tracked");

  // Inside the store without any .git: a valid name is still refused.
  fs::remove_all(store / ".git");
  fs::create_directories(store / "plain_dir");
  EXPECT_EQ(project_name_from_cwd_path(store / "plain_dir"), std::nullopt);
  // A sibling whose name merely starts like the store's is not inside it.
  fs::create_directories(store.parent_path() / "tracked2");
  EXPECT_EQ(project_name_from_cwd_path(store.parent_path() / "tracked2"), "tracked2");
  // is_psyche_dir normalises "..", so a path that steps out and back into the store still counts.
  EXPECT_TRUE(is_psyche_dir(store / "plain_dir" / ".." / "plain_dir"));
  EXPECT_FALSE(is_psyche_dir(store.parent_path() / "tracked2"));
}

TEST_F(ProjectName, DerivesTheRepositoryAndItsOriginName) {
  auto plain = work() / "d";
  fs::create_directories(plain);
  {
    // Each block scopes its own current directory, so the later blocks start from where they set
    // it.
    CurrentDir cd(plain);
    // Outside any repository the directory's own name is the only entry.
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"d"});
  }

  auto clone = work() / "tool";
  git_.init(clone);
  fs::create_directories(clone / "nested" / "deeper");
  {
    CurrentDir cd(clone / "nested" / "deeper");
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"tool"}) << "no origin";
  }
  git_.run(clone, {"remote", "add", "origin", "git@host.example:org/tool.git"});
  {
    CurrentDir cd(clone);
    // An origin whose basename equals the repository folder's name is listed once.
    EXPECT_EQ(derive_current_repo_names(), std::vector<std::string>{"tool"}) << "same name once";
  }
  git_.run(clone, {"remote", "set-url", "origin", "https://host.example/org/upstream.git"});
  {
    CurrentDir cd(clone / "nested");
    // When they differ, the folder name comes first and the origin's basename second.
    EXPECT_EQ(derive_current_repo_names(), (std::vector<std::string>{"tool", "upstream"}));
  }
}

TEST_F(ProjectName, ResolvesTheSelfProjectFromTheRecordedCwd) {
  auto repo = work() / "R";
  git_.init(repo);
  fs::create_directories(repo / "src");
  auto perch = yavery_dir() / "alpha";
  fs::create_directories(perch);
  // The extra text is spliced in before the closing brace, so a cwd key can be added to an
  // otherwise complete record.
  auto record = [](const std::string& extra) {
    return R"({"yav_id":"alpha","started":"s","mode":"listen","pid":1,"session_id":"x",)"
           R"("state":"live")" +
           extra + "}";
  };

  EXPECT_EQ(resolve_self_project_name_via_info_cwd("alpha"), std::nullopt) << "no record";
  spit(perch / "info.json", record(""));
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("alpha"), std::nullopt) << "no cwd";
  // generic_string writes forward slashes, so a Windows path puts no backslashes into the JSON
  // string.
  spit(perch / "info.json", record(R"(,"cwd":")" + (repo / "src").generic_string() + "\""));
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("alpha"), "R");
  EXPECT_EQ(resolve_self_project_name_via_info_cwd("../alpha"), std::nullopt);
}

// The config is read from .planning/config.json relative to the current directory, and 60 is the
// default.
TEST_F(ProjectName, ReadsTheRouteGuardWindow) {
  CurrentDir cd(work());
  EXPECT_EQ(read_route_guard_window_secs(), 60) << "no config";
  fs::create_directories(".planning");
  struct Case {
    const char* json;
    std::int64_t expected;
  };
  // Only a JSON integer that fits in int64 is taken, zero and negatives included. Out-of-range
  // values, strings, fractions, exponent form, null, a missing key, an array root and invalid JSON
  // all fall back to 60.
  const Case cases[] = {
      {R"({"route_guard_window_secs": 120})", 120},
      {R"({"route_guard_window_secs": 0})", 0},
      {R"({"route_guard_window_secs": -5})", -5},
      {R"({"route_guard_window_secs": 9223372036854775807})", 9223372036854775807},
      {R"({"route_guard_window_secs": 9223372036854775808})", 60},
      {R"({"route_guard_window_secs": "120"})", 60},
      {R"({"route_guard_window_secs": 30.5})", 60},
      {R"({"route_guard_window_secs": 1e2})", 60},
      {R"({"route_guard_window_secs": null})", 60},
      {R"({"other": 5})", 60},
      {R"([120])", 60},
      {R"({not json)", 60},
  };
  for (const auto& c : cases) {
    spit(".planning/config.json", c.json);
    EXPECT_EQ(read_route_guard_window_secs(), c.expected) << c.json;
  }
}

}  // namespace
}  // namespace yav::home
