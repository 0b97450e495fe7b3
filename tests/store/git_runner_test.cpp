#include "store/git_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/process.h"
#include "store/support/store_fixture.h"

namespace yav::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;

class GitRunnerTest : public StoreTest {};

TEST_F(GitRunnerTest, OutcomesOfAScriptedGit) {
  // detail keeps standard error byte for byte, while display trims it: in the second case the
  // detail is "  x\n" and the display ends in "x".
  struct Case {
    const char* script;
    GitError::Kind kind;
    std::string detail;
    std::string display;
  };
  // A shell that kills itself with a signal still counts as Nonzero, with an empty detail and a
  // display that ends in the bare separator.
  const Case cases[] = {
      {"printf 'fatal: boom\\n' >&2; exit 1", GitError::Kind::Nonzero, "fatal: boom\n",
       "git: nonzero exit: fatal: boom"},
      {"printf '  x\\n' >&2; exit 128", GitError::Kind::Nonzero, "  x\n", "git: nonzero exit: x"},
      {"kill -9 $$", GitError::Kind::Nonzero, "", "git: nonzero exit: "},
  };
  for (const auto& c : cases) {
    fake_tool("git", c.script);
    auto out = run_git({"status"}, std::nullopt, 5s);
    ASSERT_FALSE(out) << c.script;
    EXPECT_EQ(out.error().kind, c.kind) << c.script;
    EXPECT_EQ(out.error().detail, c.detail) << c.script;
    EXPECT_EQ(out.error().display(), c.display) << c.script;
    // The developer's rendering never reaches a display text.
    EXPECT_EQ(out.error().display().find('{'), std::string::npos);
    EXPECT_EQ(out.error().display().find("stderr"), std::string::npos);
  }
}

TEST_F(GitRunnerTest, OutputIsTrimmedAndInputIsClosed) {
  fake_tool("git", "printf '  abc\\n'");
  // Blanks and the newline are trimmed from both ends, so output of blanks alone becomes an empty
  // answer rather than a failure.
  EXPECT_EQ(run_git({"x"}, std::nullopt, 5s).value_or("?"), "abc");
  fake_tool("git", "printf ' \\n\\t '");
  EXPECT_EQ(run_git({"x"}, std::nullopt, 5s).value_or("?"), "");
  // A git that reads its input to the end: the empty input must arrive closed.
  fake_tool("git", "cat; printf done");
  // An empty string, unlike std::nullopt, is input to send. cat ends only once its input is
  // closed, so an input left open would hang until the five-second limit and fail instead of
  // answering "done".
  EXPECT_EQ(run_git({"x"}, std::string(), 5s).value_or("?"), "done");
}

TEST_F(GitRunnerTest, RealGitHashesEmptyInput) {
  const auto repo = make_repo("repo");
  EXPECT_EQ(
      run_git({"-C", repo.string(), "hash-object", "-t", "tree", "--stdin"}, std::string(), 2s)
          .value_or("?"),
      "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
}

TEST_F(GitRunnerTest, TimeLimitKillsGitAndItsHelpers) {
  const auto pid_file = root() / "helper.pid";
  // git starts a helper of its own, then hangs, like a git waiting on a credential helper.
  fake_tool("git", "sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30");
  const auto started = std::chrono::steady_clock::now();
  auto out = run_git({"fetch"}, std::nullopt, 500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, GitError::Kind::Timeout);
  EXPECT_EQ(out.error().display(), "git: timed out");
  // The 10-second bound is well under the script's 30-second sleeps, so passing it shows that the
  // 500ms limit ended the call and the script did not run to its end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The helper's pid comes from the file the script wrote. It is polled for up to 10 seconds
  // because its end may trail the timeout's return.
  const auto helper = std::stoul(testing::read_text(pid_file));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (platform::is_process_alive(helper) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(platform::is_process_alive(helper));

  // git_output_in turns the same hang into std::nullopt.
  EXPECT_EQ(git_output_in({"log"}, root(), 500ms), std::nullopt);
}

TEST_F(GitRunnerTest, MissingGit) {
  // With git hidden, every entry point reports its absence: run_git as SpawnFailed and the others
  // as an empty result. The unpulled count is not marked timed out, so a missing git is told apart
  // from a slow one.
  hide_git();
  auto out = run_git({"--version"}, std::nullopt, 500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, GitError::Kind::SpawnFailed);
  EXPECT_EQ(out.error().display(), "git: spawn failed (binary missing?)");
  EXPECT_EQ(git_output_in({"--version"}, root(), 500ms), std::nullopt);
  EXPECT_EQ(commits_since_in(root(), "HEAD").count, std::nullopt);
  EXPECT_EQ(commits_unpulled_in(root()).count, std::nullopt);
  EXPECT_FALSE(commits_unpulled_in(root()).timed_out);
}

TEST_F(GitRunnerTest, GitOutputInRefusesInvalidUtf8) {
  // The script prints, between a and b, a byte that is not valid UTF-8. git_output_in refuses the
  // whole output, while run_git still answers with that byte replaced.
  fake_tool("git", "printf 'a\\377b'");
  EXPECT_EQ(git_output_in({"x"}, root(), 5s), std::nullopt);
  EXPECT_EQ(run_git({"x"}, std::nullopt, 5s).value_or("?"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(GitRunnerTest, OutputPastTheCaptureLimitIsAFailureNotACutOffText) {
  // A git that prints more than any answer holds, then succeeds.
  fake_tool("git", "head -c 67200000 /dev/zero");
  // The script writes a little more than the limit named in the expected error and then exits 0,
  // so the failure comes from the size alone. Two minutes gives the large write time to finish.
  auto out = run_git({"log"}, std::nullopt, 2min);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, GitError::Kind::Io);
  EXPECT_EQ(out.error().display(), "git: io error: standard output larger than 67108864 bytes");
  EXPECT_EQ(git_output_in({"log"}, root(), 2min), std::nullopt);
  // A flood on standard error alone still lets a good answer through.
  fake_tool("git", "head -c 67200000 /dev/zero >&2; printf 7");
  // The same amount of data on standard error does not fail the call, and the answer "7" comes
  // through.
  EXPECT_EQ(run_git({"rev-list"}, std::nullopt, 2min).value_or("?"), "7");
}

TEST(ParseGitCount, Table) {
  // Accepted: digits with an optional leading '+', up to the largest std::uint64_t. One past that
  // value overflows to std::nullopt, as do a minus sign, a lone '+', empty text, trailing letters
  // and a leading blank.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},
      {"+7", 7},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_git_count(text), want) << text;
}

TEST_F(GitRunnerTest, CommitCounters) {
  const auto repo = make_repo("repo");
  // first is the commit before the two made below, so counting since it gives 2.
  const std::string first = git(repo, {"rev-parse", "HEAD"});
  for (const char* name : {"a", "b"}) {
    testing::write_file(repo / name, name);
    git(repo, {"add", name});
    git(repo, {"commit", "-q", "-m", name});
  }
  EXPECT_EQ(commits_since_in(repo, first).count, 2u);
  EXPECT_EQ(commits_unpulled_in(repo).count, std::nullopt);  // no upstream
  EXPECT_FALSE(commits_unpulled_in(repo).timed_out);
  EXPECT_EQ(commits_since_in(root() / "missing", first).count, std::nullopt);

  // A stored commit text that looks like an option is never taken for one.
  // (Read as an option, git would write its output to "<evil>..HEAD".)
  const auto evil = root() / "written-by-git";
  EXPECT_EQ(commits_since_in(repo, "--output=" + evil.string()).count, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(evil.string() + "..HEAD"));

  // A clone reset to first lacks the two commits its upstream repo has, so its unpulled count is
  // 2.
  const auto clone = root() / "clone";
  git(root(), {"clone", "-q", repo.string(), clone.string()});
  git(clone, {"reset", "-q", "--hard", first});
  EXPECT_EQ(commits_unpulled_in(clone).count, 2u);
}

// A counter cut off at its limit does not know the count: that is not "no upstream".
TEST_F(GitRunnerTest, CounterThatTimesOutSaysSo) {
  fake_tool("git", "sleep 30");
  // All four limits drop to 100ms while quick lives, so both counters hit them against a git that
  // sleeps 30 seconds.
  ScopedGitLimits quick(GitLimits{100ms, 100ms, 100ms, 100ms});
  for (const GitCount& got : {commits_unpulled_in(root()), commits_since_in(root(), "HEAD")}) {
    EXPECT_TRUE(got.timed_out);
    EXPECT_EQ(got.count, std::nullopt);
  }
}

}  // namespace
}  // namespace yav::store
