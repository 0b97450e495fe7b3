// What git may run on the store's behalf: never a program that a repository's own
// configuration names, never a transport other than https and ssh, and sync only with a
// GitHub remote.
#include "store/store_git.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>

#include "home/sync_settings.h"
#include "platform/utf8_path.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/remote_url.h"
#include "store/support/store_fixture.h"
#include "store/worktree.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::StoreTest;

// `git config --list --show-scope --show-origin -z` of the given (scope, origin, key,
// value) rows; a row without value is a bare key.
std::string listing(const std::vector<std::array<std::string, 4>>& rows) {
  std::string out;
  for (const auto& [scope, origin, key, value] : rows) {
    out += scope + '\0' + origin + '\0' + key;
    if (!value.empty()) out += "\n" + value;
    out += '\0';
  }
  return out;
}

TEST(ConfigRefusal, OnlyProgramKeysOfTheRepositorysOwnFiles) {
  const std::vector<std::string> refused = {"core.sshcommand",
                                            "core.gitproxy",
                                            "core.askpass",
                                            "core.editor",
                                            "core.pager",
                                            "sequence.editor",
                                            "filter.x.clean",
                                            "filter.x.smudge",
                                            "filter.x.process",
                                            "diff.external",
                                            "diff.x.textconv",
                                            "diff.x.command",
                                            "merge.x.driver",
                                            "gpg.program",
                                            "gpg.ssh.program",
                                            "gpg.ssh.defaultkeycommand",
                                            "credential.helper",
                                            "credential.https://github.com.helper",
                                            "include.path",
                                            "includeif.onbranch:main.path",
                                            "remote.origin.vcs",
                                            "remote.origin.uploadpack",
                                            "remote.origin.receivepack",
                                            "trailer.x.command"};
  for (const std::string& key : refused) {
    for (const char* scope : {"local", "worktree"}) {
      auto why = config_refusal(listing({{"global", "file:/home/u/.gitconfig", "user.name", "u"},
                                         {scope, "file:config", key, "touch /tmp/x"}}));
      ASSERT_TRUE(why) << scope << " " << key;
      EXPECT_NE(why->find(key), std::string::npos) << *why;
    }
    // A bare key (no value) counts the same.
    EXPECT_TRUE(config_refusal(listing({{"local", "file:config", key, ""}}))) << key;
    // The user's own files and the command line are theirs.
    for (const char* scope : {"global", "system", "command"})
      EXPECT_FALSE(config_refusal(listing({{scope, "file:/etc/gitconfig", key, "x"}}))) << key;
  }
  for (const char* key :
       {"core.fsmonitor", "core.hookspath", "core.bare", "filter.x.required", "diff.x.binary",
        "merge.x.name", "credential.username", "remote.origin.url", "remote.origin.fetch",
        "protocol.ext.allow", "url.ext::x.insteadof", "commit.gpgsign", "gpg.format"}) {
    EXPECT_FALSE(config_refusal(listing({{"local", "file:config", key, "x"}}))) << key;
  }
  EXPECT_EQ(config_refusal(listing({{"local", "file:/s/inc", "filter.x.clean", "evil"}})),
            "the history store's git configuration sets filter.x.clean (in /s/inc), which runs a "
            "filter program; yav runs no git there until it is removed (git config --file <that "
            "file> --unset-all filter.x.clean)");
}

TEST(RemoteUrlRefusal, OnlyGitHubOverHttpsOrSsh) {
  ScopedEnv no_local("YAV_TEST_LOCAL_REMOTES", std::nullopt);
  for (const char* url :
       {"https://github.com/me/qvl-agent-storage.git", "https://github.com/me/qvl-agent-storage",
        "https://github.com/me-2/.github", "git@github.com:me/qvl-agent-storage.git",
        "ssh://git@github.com/me/qvl-agent-storage.git"}) {
    EXPECT_EQ(remote_url_refusal(url), std::nullopt) << url;
  }
  const std::pair<const char*, const char*> refused[] = {
      {"ext::sh -c touch% /tmp/x", "'ext::' makes git run a command"},
      {"evil::https://github.com/me/x.git",
       "'evil::' makes git run the remote helper program git-remote-evil"},
      {"ssh://-oProxyCommand=touch /tmp/x/me/x.git", "its host begins with '-'"},
      {"ssh://-oProxyCommand=x/me/x.git", "its host begins with '-'"},
      {"git@-oProxyCommand=x:me/x.git", "its host begins with '-'"},
      {"--upload-pack=touch /tmp/x", "it begins with '-'"},
      {"", "it is empty"},
      {"https://github.com/me/x y.git", "it holds a blank"},
      {"https://evil.example/me/x.git", "its host 'evil.example' is not github.com"},
      {"https://github.com.evil.example/me/x.git", "is not github.com"},
      {"https://me:token@github.com/me/x.git", "it carries a user name or password"},
      {"http://github.com/me/x.git", "its scheme 'http' is neither https nor ssh"},
      {"git://github.com/me/x.git", "its scheme 'git' is neither https nor ssh"},
      {"file:///srv/store.git", "its scheme 'file' is neither https nor ssh"},
      {"/srv/store.git", "a local path is no sync remote"},
      {"../store.git", "a local path is no sync remote"},
      {"me@github.com:me/x.git", "must name the user git"},
      {"github.com:me/x.git", "must name the user git"},
      {"git@evil.example:me/x.git", "its host 'evil.example' is not github.com"},
      {"https://github.com/me", "its path is not <owner>/<repo>"},
      {"https://github.com/-me/x.git", "its path is not <owner>/<repo>"},
      {"https://github.com/me/x/y.git", "its path is not <owner>/<repo>"},
      {"https://github.com/me/..", "its path is not <owner>/<repo>"},
      {"https://github.com/me/x.git?a=b", "it carries a query or a fragment"},
  };
  for (const auto& [url, reason] : refused) {
    auto why = remote_url_refusal(url);
    ASSERT_TRUE(why) << url;
    EXPECT_NE(why->find(reason), std::string::npos) << *why;
    EXPECT_TRUE(
        why->ends_with("(sync accepts only https://github.com/<owner>/<repo>.git or "
                       "git@github.com:<owner>/<repo>.git)"))
        << *why;
  }
  EXPECT_EQ(remote_url_refusal("ext::sh -c x"),
            "remote URL 'ext::sh -c x' refused: 'ext::' makes git run a command (sync accepts "
            "only https://github.com/<owner>/<repo>.git or git@github.com:<owner>/<repo>.git)");
  // A URL with a line break is not repeated in the one-line reason.
  auto broken = remote_url_refusal("https://github.com/me/x.git\nremote: fake");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->find('\n'), std::string::npos);
}

// A worktree's `.git` file and its administrative folder's `commondir` name folders by UTF-8
// text, relative or absolute, also where a name is not ASCII.
class RepositoryConfigFiles : public StoreTest {};

TEST_F(RepositoryConfigFiles, AreFoundThroughNonAsciiLinks) {
  const fs::path dir = root() / platform::path_from_utf8("w\u00f6rk \u2713");
  const fs::path admin = root() / platform::path_from_utf8("s\u00e9ed") / "worktrees" / "a";
  const fs::path common = root() / platform::path_from_utf8("s\u00e9ed");
  fs::create_directories(dir);
  fs::create_directories(admin);
  testing::write_file(dir / ".git", "gitdir: " + platform::utf8_of(admin) + "\n");
  testing::write_file(admin / "commondir", "../..\n");
  const auto files = repository_config_files({"-C", platform::utf8_of(dir)});
  ASSERT_TRUE(files);
  const std::vector<fs::path> expected{dir / ".git",
                                       admin / "commondir",
                                       admin / "config",
                                       admin / "config.worktree",
                                       admin / "../.." / "config",
                                       admin / "../.." / "config.worktree"};
  EXPECT_EQ(*files, expected);
  EXPECT_TRUE(fs::equivalent(files->at(4).parent_path(), common));
}

class StoreGitTest : public StoreTest {
 protected:
  fs::path seed() const { return tracked() / "seed"; }
  fs::path marker() const { return root() / "planted-ran"; }
  // A program that leaves a mark when it runs and passes its input through.
  std::string planted() {
    fake_tool("planted", "touch '" + marker().string() + "'; cat");
    return (root() / "bin" / "planted").string();
  }
  tl::expected<void, TrackedError> commit(const std::string& file) {
    testing::write_file(tracked() / "agents" / "alpha" / file, file + "\n");
    return commit_agent_payload("alpha", {file}, "add " + file);
  }
};

TEST_F(StoreGitTest, ProgramsPlantedInTheStoresConfigurationNeverRun) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  const std::string program = planted();

  // An fsmonitor is switched off on every call: the store goes on.
  git(seed(), {"config", "core.fsmonitor", program});
  ASSERT_TRUE(commit("one.md"));
  EXPECT_FALSE(fs::exists(marker()));

  // A filter would run on `git add`: the store refuses the call and says why.
  git(seed(), {"config", "filter.x.clean", program});
  testing::write_file(tracked() / "agents" / "alpha" / ".gitattributes", "* filter=x\n");
  auto refused = commit("two.md");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("sets filter.x.clean"), std::string::npos)
      << refused.error().display();
  EXPECT_FALSE(fs::exists(marker()));

  // The same through a file the configuration includes.
  git(seed(), {"config", "--unset", "filter.x.clean"});
  testing::write_file(root() / "included", "[filter \"x\"]\n\tclean = " + program + "\n");
  git(seed(), {"config", "include.path", (root() / "included").string()});
  refused = commit("two.md");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("include.path"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker()));

  // Removed, the store works again; the user's global helpers are theirs and refuse nothing.
  git(seed(), {"config", "--unset", "include.path"});
  testing::write_file(global_config(), "[credential]\n\thelper = " + program + "\n");
  ASSERT_TRUE(commit("two.md"));
  EXPECT_FALSE(fs::exists(marker()));
  // Plain git would have run the plant.
  git(tracked() / "agents" / "alpha", {"status"});
  EXPECT_TRUE(fs::exists(marker()));
}

// The store is set up from wherever a command runs: the user's project, whose own settings
// are the user's, is no reason to refuse.
TEST_F(StoreGitTest, TheProjectsConfigurationIsNotTheStores) {
  const fs::path project = make_repo("project");
  git(project, {"config", "credential.helper", planted()});
  const fs::path before = fs::current_path();
  fs::current_path(project);
  auto made = ensure_agent_worktree("alpha");
  fs::current_path(before);
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(StoreGitTest, OnlyHttpsAndSshRemotesAreReached) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  fake_tool("git-remote-evil", "touch '" + marker().string() + "'");
  // Permissions planted beside the remote do not help either.
  git(seed(), {"config", "protocol.allow", "always"});
  git(seed(), {"config", "protocol.ext.allow", "always"});
  git(seed(), {"config", "protocol.evil.allow", "always"});
  for (const std::string& url :
       {"ext::sh -c touch% " + marker().string(), std::string("evil::somewhere")}) {
    try_git(seed(), {"remote", "remove", "origin"});
    git(seed(), {"remote", "add", "origin", url});
    // Plain git with the planted permissions would run it.
    EXPECT_FALSE(run_store_git({"-C", seed().string(), "fetch", "origin"}, std::nullopt,
                               std::chrono::seconds(30)))
        << url;
    EXPECT_FALSE(fs::exists(marker())) << url;
  }

  // With sync on, such an origin is never fetched from or pushed to: sync stops saying why.
  home::SyncSettings record;
  record.state = home::SyncState::Enabled;
  record.remote_url = "https://github.com/me/qvl-agent-storage.git";
  ASSERT_TRUE(home::write_sync_settings(record));
  ASSERT_TRUE(commit("one.md"));
  record = home::read_sync_settings();
  EXPECT_EQ(record.state, home::SyncState::Failing);
  ASSERT_TRUE(record.last_failure_reason);
  EXPECT_NE(record.last_failure_reason->find("'evil::' makes git run the remote helper program"),
            std::string::npos)
      << *record.last_failure_reason;
  EXPECT_FALSE(fs::exists(marker()));
  // Plain git would have run the helper.
  try_git(seed(), {"fetch", "origin"});
  EXPECT_TRUE(fs::exists(marker()));
}

// A caller that keeps its checks asks git for the configuration once while nothing changes,
// and again as soon as any file git reads it from was written: a program key added to the
// common configuration or to a worktree's own file is refused on the very next call.
TEST_F(StoreGitTest, AKeptConfigurationCheckIsAskedAgainOnceItsFilesChange) {
  ASSERT_TRUE(ensure_agent_worktree("alpha"));
  const fs::path worktree = tracked() / "agents" / "alpha";
  const fs::path admin = seed() / "worktrees" / "alpha";
  // Per-worktree files on; the seed's `core.bare` then belongs in its own one.
  git(seed(), {"config", "extensions.worktreeConfig", "true"});
  git(seed(), {"config", "--unset", "core.bare"});
  git(seed(), {"config", "--worktree", "core.bare", "true"});
  // Counts the configuration checks, then runs the real git.
  std::string real_git;
  for (auto rest = std::string_view(std::getenv("PATH")); real_git.empty() && !rest.empty();) {
    const auto dir = rest.substr(0, rest.find(':'));
    rest.remove_prefix(std::min(rest.size(), dir.size() + 1));
    if (fs::exists(fs::path(dir) / "git")) real_git = (fs::path(dir) / "git").string();
  }
  ASSERT_FALSE(real_git.empty());
  const fs::path calls = root() / "config-checks";
  fake_tool("git", "case \"$*\" in *'config --list'*) echo >>'" + calls.string() +
                       "';; esac; exec '" + real_git + "' \"$@\"");
  const auto checks_made = [&] { return testing::read_text(calls).size(); };
  const auto age_all = [&] {
    for (const fs::path& file : {worktree / ".git", admin / "commondir", admin / "gitdir",
                                 admin / "config.worktree", seed() / "config"})
      if (fs::exists(file)) testing::age_file(file, 10);
    testing::age_file(seed() / "config.worktree", 10);
  };
  const std::vector<std::string> status{"-C", worktree.string(), "status", "--porcelain"};
  const auto run = [&](GitConfigChecks& checks) {
    return run_store_git(status, std::nullopt, std::chrono::minutes(1), {}, &checks);
  };

  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"the common configuration",
       [&] {
         git(seed(), {"config", "diff.x.textconv", planted()});
       }},
      {"the worktree's own configuration",
       [&] {
         git(worktree, {"config", "--worktree", "diff.x.textconv", planted()});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GitConfigChecks checks;
    // A check while a file is fresh is not kept: the next call asks again.
    testing::write_file(seed() / "config", testing::read_text(seed() / "config"));
    const auto first = checks_made();
    ASSERT_TRUE(run(checks));
    age_all();
    ASSERT_TRUE(run(checks));
    ASSERT_TRUE(run(checks));
    EXPECT_EQ(checks_made(), first + 2);

    c.plant();
    auto refused = run(checks);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().detail.find("diff.x.textconv"), std::string::npos)
        << refused.error().detail;
    try_git(seed(), {"config", "--unset", "diff.x.textconv"});
    try_git(worktree, {"config", "--worktree", "--unset", "diff.x.textconv"});
  }
  EXPECT_FALSE(fs::exists(marker()));
}

}  // namespace
}  // namespace yav::store
