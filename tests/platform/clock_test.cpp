/*
 * Checks that a FakeWallClock takes over wall_now and unix_now while it lives, that fakes nest and
 * unwind in order, and that the real wall and steady clocks come back once the last fake is gone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

namespace yav::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

system_clock::time_point at(system_clock::duration since_epoch) {
  return system_clock::time_point(since_epoch);
}

TEST(Clock, FakeWallClockSetsAdvancesAndRestoresOnExit) {
  const auto real_before = system_clock::now();
  {
    FakeWallClock outer(at(1'700'000'000s + 900ms));
    EXPECT_EQ(wall_now(), at(1'700'000'000s + 900ms));
    EXPECT_EQ(unix_now(), 1'700'000'000);
    outer.advance(200ms);
    // 900 ms plus 200 ms carries the fake past a whole second, to 1'700'000'001.1 s, and unix_now
    // reports the seconds it has reached.
    EXPECT_EQ(unix_now(), 1'700'000'001);
    {
      FakeWallClock inner(at(-500ms));
      EXPECT_EQ(unix_now(), -1);  // floor, not truncation toward zero
    }
    EXPECT_EQ(wall_now(), at(1'700'000'001s + 100ms));  // the outer fake is back
    outer.set(at(42s));
    EXPECT_EQ(unix_now(), 42);
  }
  EXPECT_GE(wall_now(), real_before);
  const auto steady_before = std::chrono::steady_clock::now();
  EXPECT_GE(steady_now(), steady_before);
}

}  // namespace
}  // namespace yav::platform
