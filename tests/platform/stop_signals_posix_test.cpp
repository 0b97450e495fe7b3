#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "platform/stop_signals.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, ASignalIsCaughtFiresTheInterruptAndStays) {
  StopSignals stop;
  ASSERT_TRUE(stop.interrupt().valid());
  EXPECT_FALSE(stop.check());
  EXPECT_FALSE(stop.interrupt().fired());
  EXPECT_FALSE(stop.wait(10ms));
  ASSERT_EQ(::raise(SIGTERM), 0);  // blocked: it waits for us instead of ending the test
  EXPECT_TRUE(stop.interrupt().fired());
  EXPECT_TRUE(stop.wait(10s));
  EXPECT_TRUE(stop.check());
  EXPECT_TRUE(stop.received());
  // Paused, there is nothing to interrupt a wait with.
  stop.pause();
  EXPECT_FALSE(stop.interrupt().valid());
  stop.resume();
  EXPECT_TRUE(stop.interrupt().valid());
}

// A request that comes while the watch is alive but no longer read (a loop already ending
// in order, as a listener that a `stop` asks once more) was caught as well: it does not end
// the process with the signal's default effect when the watch ends.
TEST(StopSignals, ARequestNotReadDoesNotEndTheProcessWhenTheWatchEnds) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          {
            StopSignals stop;
            ::raise(sig);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "signal " << sig;
  }
}

}  // namespace
}  // namespace yav::platform
