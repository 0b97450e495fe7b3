// The store's git calls on Windows, against a stand-in git.exe that writes down how it was
// started: every argument arrives as it was meant (blanks, quotes, non-ASCII, a trailing
// backslash), the store's overrides and environment reach it, and a call past its time
// limit is ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/store_git.h"

namespace yav::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the stand-in was started, as it wrote it down.
struct Started {
  std::uint64_t pid = 0;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

class WindowsGitCommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::make_temp_directory("yav-git-win-");
    ASSERT_TRUE(made);
    root_ = *made;
    log_ = root_ / platform::path_from_utf8("lög file.txt");
    set("PATH", platform::utf8_of(fs::absolute(platform::path_from_utf8(YAV_FAKES_DIR "/win"))) +
                    ";" + platform::get_env("PATH").value_or(""));
    set("YAV_FAKE_GIT_LOG", platform::utf8_of(log_));
  }
  void TearDown() override {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        platform::set_env(it->first, *it->second);
      } else {
        platform::unset_env(it->first);
      }
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    saved_.emplace_back(name, platform::get_env(name));
    if (value) {
      platform::set_env(name, *value);
    } else {
      platform::unset_env(name);
    }
  }
  // Every start the log holds, in order.
  std::vector<Started> started() const {
    std::vector<Started> all;
    std::ifstream in(log_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("pid ")) {
        all.emplace_back().pid = std::stoull(line.substr(4));
      } else if (line.starts_with("arg ") && !all.empty()) {
        all.back().args.push_back(line.substr(4));
      } else if (line.starts_with("env ") && !all.empty()) {
        const auto eq = line.find('=', 5);  // a name may start with '=' on Windows
        if (eq != std::string::npos) all.back().env[line.substr(4, eq - 4)] = line.substr(eq + 1);
      }
    }
    return all;
  }

  fs::path root_;
  fs::path log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  // Generous limits, so that a busy machine never ends a call that the test expects to answer.
  ScopedGitLimits limits_{GitLimits{2min, 2min, 2min, 2min}};
};

TEST_F(WindowsGitCommandLine, AReadOnlyQueryPassesItsFolderOverridesAndEnvironmentIntact) {
  set("YAV_FAKE_GIT_OUT", "3\r\n");
  set("GIT_ALLOW_PROTOCOL", "file:https");
  // Blanks and non-ASCII in the project's folder, and a trailing separator, whose backslash
  // must not swallow the closing quote of the argument.
  const fs::path project = root_ / platform::path_from_utf8("Prøject ünï dir") / "";
  fs::create_directories(project);

  const GitCount count = commits_since_in(project, "abc123");
  EXPECT_EQ(count.count, 3u);
  EXPECT_FALSE(count.timed_out);
  const auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args,
            (std::vector<std::string>{"-c", "core.fsmonitor=false", "-c", "log.showSignature=false",
                                      "-C", platform::utf8_of(project), "rev-list", "--count",
                                      "--end-of-options", "abc123..HEAD"}));
  EXPECT_TRUE(platform::utf8_of(project).ends_with("\\")) << platform::utf8_of(project);
  // No transport is allowed, whatever the caller's environment said, and git never prompts.
  ASSERT_TRUE(runs[0].env.contains("GIT_ALLOW_PROTOCOL"));
  EXPECT_EQ(runs[0].env.at("GIT_ALLOW_PROTOCOL"), "");
  EXPECT_EQ(runs[0].env.at("GIT_TERMINAL_PROMPT"), "0");
}

TEST_F(WindowsGitCommandLine, ArgumentsAndEnvironmentChangesArriveByteForByte) {
  set("YAV_FAKE_GIT_OUT", "  done \n");
  set("GIT_CONFIG_GLOBAL", "C:/somewhere/.gitconfig");
  const std::vector<std::string> args = {
      "commit",    "-m", "a \"quoted\" mëssage with blanks", "trailing\\",
      "two\\\\\"", "",   "C:\\Program Files\\x y\\",         "✓ ünï"};
  auto out = run_git(args, std::string("input text"), 60s,
                     {{"GIT_DIR", "C:/a b/ünï/.git"}, {"GIT_CONFIG_GLOBAL", std::nullopt}});
  ASSERT_TRUE(out) << out.error().detail;
  EXPECT_EQ(*out, "done");
  const auto runs = started();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, args);
  EXPECT_EQ(runs[0].env.at("GIT_DIR"), "C:/a b/ünï/.git");
  EXPECT_FALSE(runs[0].env.contains("GIT_CONFIG_GLOBAL"));

  set("YAV_FAKE_GIT_EXIT", "128");
  auto failed = run_git({"status"}, std::nullopt, 60s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, GitError::Kind::Nonzero);
}

// A git that outlives its limit is ended there (exit code 1) and the call says it timed out.
// The limit grows when the stand-in had not even started by then on a busy machine.
// "/dev/null" is no empty folder or file to Git for Windows: a store call names an empty
// folder and an empty file of the home as its hooks and its global ignore file.
TEST_F(WindowsGitCommandLine, AStoreCallNamesNoHooksAndNoIgnoreFileByTheHomesEmptyOnes) {
  const fs::path home = root_ / platform::path_from_utf8("hömé dir");
  set("QVL_HOME", platform::utf8_of(home));
  const fs::path repo = root_ / "repo";
  fs::create_directories(repo);
  auto out = run_store_git({"-C", platform::utf8_of(repo), "status"}, std::nullopt, 60s);
  ASSERT_TRUE(out) << out.error().detail;
  const auto runs = started();
  ASSERT_FALSE(runs.empty());
  const auto& args = runs.back().args;
  const fs::path hooks = fs::canonical(home) / "git-nothing" / "hooks";
  const fs::path excludes = fs::canonical(home) / "git-nothing" / "excludes";
  auto has = [&](const std::string& setting) {
    return std::find(args.begin(), args.end(), setting) != args.end();
  };
  EXPECT_TRUE(has("core.hooksPath=" + platform::utf8_of(hooks)));
  EXPECT_TRUE(has("core.excludesFile=" + platform::utf8_of(excludes)));
  for (const auto& arg : args) EXPECT_EQ(arg.find("/dev/null"), std::string::npos) << arg;
  EXPECT_TRUE(fs::is_directory(hooks));
  EXPECT_TRUE(fs::is_empty(hooks));
  EXPECT_TRUE(fs::is_regular_file(excludes));
  EXPECT_EQ(fs::file_size(excludes), 0u);
}

TEST_F(WindowsGitCommandLine, ACallPastItsLimitIsEndedWithExitCodeOne) {
  set("YAV_FAKE_GIT_SLEEP_MS", "600000");
  for (auto limit : {3s, 20s, 120s}) {
    auto out = run_git({"fetch", "origin"}, std::nullopt, limit);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, GitError::Kind::Timeout);
    if (!started().empty()) break;
  }
  const auto runs = started();
  ASSERT_FALSE(runs.empty());
  // Wine lets a pid that just ended be opened for a moment longer.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (platform::is_process_alive(runs.back().pid) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(platform::is_process_alive(runs.back().pid));

  platform::ChildSpec child;
  child.argv = {"git", "fetch"};
  child.timeout = 3s;
  auto result = platform::run_captured(child);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->timed_out);
  EXPECT_EQ(result->exit_code, 1);
}

}  // namespace
}  // namespace yav::store
