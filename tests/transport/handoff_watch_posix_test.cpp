// The hand-off watch with shell scripts as the installed program: a program that never
// answers holds no check, is ended when the watch gives up, is named once and asked again
// only after a pause that grows; watches that share a memory file (processes that each live
// for one turn) ask it no more often than one watch would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/support/scratch.h"
#include "platform/program_to_start.h"
#include "platform/utf8_path.h"
#include "transport/handoff_watch.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::HomeTest;

constexpr milliseconds kRecheck{50};
constexpr auto kAwait = std::chrono::minutes(2);

class HandoffWatchTest : public HomeTest {
 protected:
  void SetUp() override {
    env_.set("CLAUDE_CONFIG_DIR", platform::utf8_of(root()));
    env_.set(kHandoffRecheckEnv, std::to_string(kRecheck.count()));
    env_.set(kVersionAnswerLimitEnv, "60000");
    env_.unset(kHandoffChildEnv);
    env_.unset(kHandoffFailedEnv);
    const fs::path dir = root() / "cache" / "1.2.3";
    program_ = dir / platform::program_to_start().filename();
    fs::create_directories(memory().parent_path());
    testing::spit(
        root() / "plugins" / "installed_plugins.json",
        R"({"version":2,"plugins":{"qvl@mevrok":[{"installPath":")" + dir.string() + R"("}]}})");
  }

  // The installed program: it logs each start (its pid and the time) and then runs `rest`.
  void install(const std::string& rest) {
    testing::spit(program_, "#!/bin/sh\necho \"$$ $(date +%s%3N)\" >> '" + log().string() + "'\n" +
                                rest + "\n");
    fs::permissions(program_, fs::perms::owner_all);
  }
  void install_silent() { install("exec sleep 100000"); }

  struct Start {
    long long pid = 0;
    long long at_ms = 0;
  };
  std::vector<Start> starts() const {
    std::vector<Start> seen;
    std::istringstream lines(testing::slurp(log()));
    for (std::string line; std::getline(lines, line);) {
      Start s;
      std::istringstream(line) >> s.pid >> s.at_ms;
      if (s.at_ms > 0) seen.push_back(s);
    }
    return seen;
  }
  fs::path log() const { return root() / "starts.log"; }
  fs::path memory() const {
    return root() / "perch" / platform::path_from_utf8(kHandoffMemoryFile);
  }

  // A watch whose lines are kept in `said_`.
  std::unique_ptr<HandoffWatch> watch(bool remember = false) {
    auto w =
        std::make_unique<HandoffWatch>([this](std::string_view line) { said_.emplace_back(line); });
    if (remember) w->remember_in(memory());
    return w;
  }

  // Checks until the question under way is answered (or given up).
  static void until_answered(HandoffWatch& w) {
    ASSERT_TRUE(testing::wait_until(
        [&] {
          (void)w.check();
          return !w.asking();
        },
        kAwait));
  }

  yav::testing::EnvGuard env_;
  fs::path program_;
  std::vector<std::string> said_;
};

TEST_F(HandoffWatchTest, ASilentProgramIsNamedOnceAndAskedAfterAPauseThatGrows) {
  // Long enough for a busy machine's shell to log its start, short beside the pauses.
  env_.set(kVersionAnswerLimitEnv, "1000");
  install_silent();
  auto w = watch();
  EXPECT_EQ(w->check(), std::nullopt);
  ASSERT_TRUE(w->asking());
  ASSERT_TRUE(testing::wait_until([&] { return starts().size() == 1; }, kAwait));
  // A check while it asks answers at once and starts nothing more.
  EXPECT_EQ(w->check(), std::nullopt);
  EXPECT_EQ(starts().size(), 1u);
  until_answered(*w);
  const auto first = static_cast<std::uint64_t>(starts()[0].pid);
  EXPECT_TRUE(testing::wait_until([&] { return !platform::is_process_alive(first); }, kAwait));
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_NE(said_[0].find("WARNING: no hand-off to " + program_.string()), std::string::npos);
  // Two more silences: each start waits for a pause four times the one before.
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(testing::wait_until(
        [&] {
          (void)w->check();
          return w->asking();
        },
        kAwait));
    ASSERT_TRUE(testing::wait_until([&] { return starts().size() == n; }, kAwait));
    until_answered(*w);
    const auto seen = starts();
    EXPECT_GE(seen[n - 1].at_ms - seen[n - 2].at_ms, silence_pause(kRecheck, int(n - 1)).count());
  }
  EXPECT_EQ(said_.size(), 1u);
  // A program that changed is asked at once.
  install("echo 'yav 1.2.3'");
  ASSERT_TRUE(testing::wait_until([&] { return w->check() == program_; }, kAwait));
  EXPECT_EQ(starts().size(), 4u);
}

TEST(SilencePause, GrowsFourfoldUpToTheLongest) {
  EXPECT_EQ(silence_pause(milliseconds(5000), 1), milliseconds(20000));
  EXPECT_EQ(silence_pause(milliseconds(5000), 2), milliseconds(80000));
  EXPECT_EQ(silence_pause(milliseconds(5000), 9), milliseconds(kLongestSilencePause));
}

TEST_F(HandoffWatchTest, AWatchEndedMidQuestionEndsTheProgram) {
  env_.set(kVersionAnswerLimitEnv, "600000");
  install_silent();
  auto w = watch();
  EXPECT_EQ(w->check(), std::nullopt);
  ASSERT_TRUE(testing::wait_until([&] { return starts().size() == 1; }, kAwait));
  const auto pid = static_cast<std::uint64_t>(starts()[0].pid);
  EXPECT_TRUE(platform::is_process_alive(pid));
  w.reset();
  EXPECT_TRUE(testing::wait_until([&] { return !platform::is_process_alive(pid); }, kAwait));
  // It was given up, not found silent: nothing named.
  EXPECT_TRUE(said_.empty());
}

// Processes that each live for one turn share one memory: while one asks, the others do not;
// a question given up counts as a silence; the silence is named once among them all.
TEST_F(HandoffWatchTest, WatchesSharingAMemoryAskNoMoreOftenThanOne) {
  // A pause after the question given up (four recheck periods) that no busy machine's step
  // between two checks outlasts.
  const milliseconds recheck{2000};
  env_.set(kHandoffRecheckEnv, std::to_string(recheck.count()));
  env_.set(kVersionAnswerLimitEnv, "600000");
  install_silent();
  auto first = watch(true);
  EXPECT_EQ(first->check(), std::nullopt);
  ASSERT_TRUE(first->asking());
  auto second = watch(true);
  EXPECT_EQ(second->check(), std::nullopt);
  EXPECT_FALSE(second->asking());
  ASSERT_TRUE(testing::wait_until([&] { return starts().size() == 1; }, kAwait));
  first.reset();  // given up mid-question
  // The pause after a question given up holds the next watch too.
  auto third = watch(true);
  EXPECT_EQ(third->check(), std::nullopt);
  EXPECT_FALSE(third->asking());
  EXPECT_TRUE(said_.empty());
  // After the pause one of them asks; a silence found by the one is named once in all.
  env_.set(kVersionAnswerLimitEnv, "1000");
  auto fourth = watch(true);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        (void)fourth->check();
        return fourth->asking();
      },
      kAwait));
  ASSERT_TRUE(testing::wait_until([&] { return starts().size() == 2; }, kAwait));
  EXPECT_GE(starts()[1].at_ms - starts()[0].at_ms, silence_pause(recheck, 1).count());
  EXPECT_EQ(third->check(), std::nullopt);
  EXPECT_FALSE(third->asking());
  until_answered(*fourth);
  (void)third->check();
  auto fifth = watch(true);
  EXPECT_EQ(fifth->check(), std::nullopt);
  EXPECT_FALSE(fifth->asking());
  EXPECT_EQ(starts().size(), 2u);
  EXPECT_EQ(said_.size(), 1u);
}

// An answer one watch got serves the next at once, without asking again.
TEST_F(HandoffWatchTest, AnAnswerInTheMemoryServesTheNextWatch) {
  install("echo 'yav 1.2.3'");
  auto first = watch(true);
  ASSERT_TRUE(testing::wait_until([&] { return first->check() == program_; }, kAwait));
  auto next = watch(true);
  EXPECT_EQ(next->check(), program_);
  EXPECT_EQ(starts().size(), 1u);
  // A memory that is not one counts as nothing learned.
  testing::spit(memory(), "{\"program\": 3}");
  auto after = watch(true);
  EXPECT_EQ(after->check(), std::nullopt);
  EXPECT_TRUE(after->asking());
}

}  // namespace
}  // namespace yav::transport
