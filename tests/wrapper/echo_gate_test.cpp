/*
 * Tests the sentinel gate. fire_decision and should_fire take a sentinel's creation time (its
 * birth time, or its modified time when there is none) and compare its age with a window, giving
 * no-sentinel, fresh with the time remaining, or fire. short_pulse_secs turns that remaining time
 * into the next poll interval. The tests also cover the nested and flat sentinel paths, which copy
 * is picked when both exist, the removal of both, and the argument list of the detached run.
 */
#include "wrapper/echo_gate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hooks/support/temp_home.h"
#include "platform/file_times.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path).flush();
}

// When the sentinel was created, as the gate reads it.
std::chrono::system_clock::time_point created(const fs::path& path) {
  auto times = platform::file_times(path);
  EXPECT_TRUE(times);
  return times->birth.value_or(times->modified);
}

TEST(EchoGate, DecisionsOverTheSentinelsAgeWithAnInjectedClock) {
  test::TempHome home;
  const fs::path sentinel = home.root() / ".more-done";
  EXPECT_EQ(fire_decision(sentinel, kEchoCommuneWindow), FireDecision::no_sentinel());
  EXPECT_FALSE(should_fire(sentinel, 0s));

  touch(sentinel);
  const auto born = created(sentinel);
  struct Case {
    std::chrono::nanoseconds age;
    FireDecision decision;
    std::uint64_t next_poll;  // for a fresh sentinel
  };
  // In each case now is born plus age, against the 900-second window. The time remaining is the
  // window minus the age: 10min leaves 300s and a 300-second poll, while 899s leaves 1s but the
  // poll is floored at 60. From 900s on the decision is to fire.
  const Case cases[] = {
      {0s, FireDecision::fresh(900s), 900},
      {10min, FireDecision::fresh(300s), 300},
      {14min, FireDecision::fresh(60s), 60},
      {899s, FireDecision::fresh(1s), 60},
      {899500ms, FireDecision::fresh(500ms), 60},
      {900s, FireDecision::fire(), 0},
      {3h, FireDecision::fire(), 0},
  };
  for (const Case& c : cases) {
    const auto now = born + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.age);
    const FireDecision d = fire_decision(sentinel, kEchoCommuneWindow, now);
    EXPECT_EQ(d, c.decision) << d.debug();
    // next_poll applies only to fresh decisions; the fire cases leave it 0 and skip this check.
    if (d.kind == FireDecision::Kind::SkipSentinelFresh) {
      EXPECT_EQ(short_pulse_secs(d.remaining), c.next_poll) << d.debug();
    }
  }
  // A creation time in the future counts as old; a zero window fires for any sentinel.
  EXPECT_EQ(fire_decision(sentinel, kEchoCommuneWindow, born - 1h), FireDecision::fire());
  EXPECT_EQ(sentinel_age(sentinel, born - 1h), std::chrono::nanoseconds::max());
  EXPECT_TRUE(should_fire(sentinel, 0s, born));
  // debug() prints the remaining time in nanoseconds, so 2s shows as 2000000000ns.
  EXPECT_EQ(FireDecision::fresh(2s).debug(), "SkipSentinelFresh { remaining: 2000000000ns }");

  // Removed and written again: its age counts from the new file.
  fs::remove(sentinel);
  // Once the file is removed there is no sentinel, so even a zero window does not fire.
  EXPECT_FALSE(should_fire(sentinel, 0s));
  touch(sentinel);
  // At the rewritten file's own creation instant its age is zero, so the full window does not fire
  // yet.
  EXPECT_FALSE(should_fire(sentinel, kEchoCommuneWindow, created(sentinel)));
  EXPECT_TRUE(should_fire(sentinel, 0s));
}

TEST(EchoGate, ChoiceAndRemovalOfTheTwoCopies) {
  test::TempHome home;
  // Both paths are built under the home's yavery folder; a psyche id containing a parent-directory
  // step gives an empty optional.
  auto paths = sentinel_paths("alpha", "alpha-psyche");
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->nested, home.home() / "yavery/alpha/nested/alpha-psyche/.more-done");
  EXPECT_EQ(paths->flat, home.home() / "yavery/alpha-psyche/.more-done");
  EXPECT_FALSE(sentinel_paths("alpha", "../x"));

  // With neither copy present nothing is picked; with exactly one present, that one is picked.
  EXPECT_EQ(pick_fresher_more_done(paths->nested, paths->flat), std::nullopt);
  touch(paths->nested);
  EXPECT_EQ(pick_fresher_more_done(paths->nested, paths->flat), paths->nested);
  fs::remove(paths->nested);
  touch(paths->flat);
  EXPECT_EQ(pick_fresher_more_done(paths->nested, paths->flat), paths->flat);
  touch(paths->nested);
  const auto t = fs::file_time_type::clock::now();
  fs::last_write_time(paths->nested, t);
  fs::last_write_time(paths->flat, t);
  // When the modified times are equal the nested copy wins; the flat copy is picked only when it
  // is strictly newer.
  EXPECT_EQ(pick_fresher_more_done(paths->nested, paths->flat), paths->nested);
  fs::last_write_time(paths->flat, t + 1s);
  EXPECT_EQ(pick_fresher_more_done(paths->nested, paths->flat), paths->flat);

  remove_both_more_done(paths->nested, paths->flat);
  EXPECT_FALSE(fs::exists(paths->nested));
  EXPECT_FALSE(fs::exists(paths->flat));
  remove_both_more_done(paths->nested, paths->flat);  // nothing there: no error
}

TEST(EchoGate, ChildArgumentLists) {
  using V = std::vector<std::string>;
  // The argument list is the subcommand, then --force and --forward-to-self when set, in that
  // order, then the session, self and psyche.
  EXPECT_EQ(build_inner_argv("u", "s", "p", false, false), (V{"_echo-commune", "u", "s", "p"}));
  EXPECT_EQ(build_inner_argv("u", "s", "p", true, false),
            (V{"_echo-commune", "--force", "u", "s", "p"}));
  EXPECT_EQ(build_inner_argv("u", "s", "p", false, true),
            (V{"_echo-commune", "--forward-to-self", "u", "s", "p"}));
  EXPECT_EQ(build_inner_argv("u", "s", "p", true, true),
            (V{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"}));
}

}  // namespace
}  // namespace yav::wrapper
