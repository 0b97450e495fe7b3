#include <gtest/gtest.h>
#include <signal.h>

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

}  // namespace
}  // namespace yav::platform
