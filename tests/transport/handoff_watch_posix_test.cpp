// The hand-off watch with shell scripts as the installed program: a program that never
// answers holds no check, is ended when the watch gives up, is named once and asked again
// only after a pause that grows; watches that share a memory file (processes that each live
// for one turn) ask it no more often than one watch would, and keep its newest record.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/support/scratch.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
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
// a question given up as its process ends learned nothing, so the next one asks at once; a
// silence found by one is named once among them all and holds them all for its pause.
TEST_F(HandoffWatchTest, WatchesSharingAMemoryAskNoMoreOftenThanOne) {
  // Pauses after a silence far longer than the test.
  env_.set(kHandoffRecheckEnv, "600000");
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
  env_.set(kVersionAnswerLimitEnv, "1000");
  auto third = watch(true);
  EXPECT_EQ(third->check(), std::nullopt);
  EXPECT_TRUE(third->asking());
  EXPECT_TRUE(said_.empty());
  EXPECT_EQ(second->check(), std::nullopt);
  EXPECT_FALSE(second->asking());
  until_answered(*third);
  (void)second->check();
  auto fourth = watch(true);
  EXPECT_EQ(fourth->check(), std::nullopt);
  EXPECT_FALSE(fourth->asking());
  // Started by the first and the third alone (a busy machine's shell may not have logged the
  // third's start before its limit ended it).
  EXPECT_LE(starts().size(), 2u);
  EXPECT_EQ(said_.size(), 1u);
}

// A process that ended while it asked, without a word (killed, or its last write failed),
// learned nothing either: the program is asked again at once, and nothing is named.
TEST_F(HandoffWatchTest, AnAskerThatEndedWithoutAWordLeavesNoSilence) {
  env_.set(kHandoffRecheckEnv, "600000");
  install("echo 'yav 1.2.3'");
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const auto id = platform::file_identity(program_);
  const base::Json record = {{"program", platform::utf8_of(program_)},
                             {"version", "1.2.3"},
                             {"device", id.device},
                             {"file", id.file},
                             {"size", id.size},
                             {"mtime_ns", id.mtime_ns},
                             {"state", "asking"},
                             {"pid", ended},
                             {"since_ms", platform::machine_clock_ms()},
                             {"silences", 0},
                             {"next_ask_ms", 0},
                             {"ran_out", false},
                             {"named", false}};
  testing::spit(memory(), record.dump());
  auto w = watch(true);
  EXPECT_EQ(w->check(), std::nullopt);
  EXPECT_TRUE(w->asking());
  ASSERT_TRUE(testing::wait_until([&] { return w->check() == program_; }, kAwait));
  EXPECT_TRUE(said_.empty());
}

// Two processes each asked: the answer of the question that began first never replaces what a
// check that began after it wrote, though it serves its own watch.
TEST_F(HandoffWatchTest, AnAnswerNeverReplacesTheRecordOfALaterCheck) {
  const fs::path gate = root() / "gate";
  install("while [ ! -e '" + gate.string() + "' ]; do sleep 0.05; done\necho 'yav 1.2.3'");
  auto w = watch(true);
  EXPECT_EQ(w->check(), std::nullopt);
  ASSERT_TRUE(w->asking());
  ASSERT_TRUE(testing::wait_until([&] { return starts().size() == 1; }, kAwait));
  // Another process's check, begun after this question, found the program refused.
  auto later = base::parse_json(testing::slurp(memory()));
  ASSERT_TRUE(later && later->at("state") == "asking");
  (*later)["state"] = "unusable";
  (*later)["pid"] = 0;
  (*later)["since_ms"] = later->at("since_ms").get<std::int64_t>() + 1;
  testing::spit(memory(), later->dump());
  testing::spit(gate, "");
  ASSERT_TRUE(testing::wait_until([&] { return w->check() == program_; }, kAwait));
  const auto kept = base::parse_json(testing::slurp(memory()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, *later);
}

// Without the memory's lock the record is not rewritten, and a record that cannot be read or
// written (here a folder in the place of either) holds nothing back: the watch asks on its own
// and hands off on its own answer.
TEST_F(HandoffWatchTest, AMemoryThatCannotBeLockedOrWrittenHoldsNothingBack) {
  install("echo 'yav 1.2.3'");
  fs::path lock = memory();
  lock += ".lock";
  for (const fs::path& folder : {lock, memory()}) {
    SCOPED_TRACE(folder.string());
    fs::remove_all(lock);
    fs::remove_all(memory());
    fs::remove(log());
    fs::create_directories(folder);
    auto w = watch(true);
    ASSERT_TRUE(testing::wait_until([&] { return w->check() == program_; }, kAwait));
    EXPECT_EQ(fs::is_directory(memory()), folder == memory());
    EXPECT_FALSE(fs::is_regular_file(memory()));
    EXPECT_EQ(starts().size(), 1u);
  }
}

// The wrapper held its target back until a time (a start of the agent was under way): the
// watch does not ask for it meanwhile, and looks again as soon as the hold ends, not only at
// its next recheck.
TEST_F(HandoffWatchTest, ATargetHeldBackIsLookedAtAgainWhenTheHoldEnds) {
  env_.set(kHandoffRecheckEnv, "600000");
  install("echo 'yav 1.2.3'");
  env_.set(kHandoffFailedEnv, program_.string());
  env_.set(kHandoffRetryAtEnv, std::to_string(platform::machine_clock_ms() + 3'600'000));
  auto w = watch(true);
  EXPECT_EQ(w->check(), std::nullopt);
  EXPECT_FALSE(w->asking());
  env_.set(kHandoffRetryAtEnv, std::to_string(platform::machine_clock_ms()));
  ASSERT_TRUE(testing::wait_until([&] { return w->check() == program_; }, kAwait));
  EXPECT_EQ(starts().size(), 1u);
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
