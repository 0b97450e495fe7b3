/*
 * Checks the Windows stop watch. A Ctrl+Break sent to the process's own console group wakes a
 * pending wait and marks the interrupt fired. Without such an event nothing fires, and pausing
 * takes away the interrupt until resume brings it back.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/stop_signals.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;

TEST(StopSignals, AConsoleControlEventIsCaughtAndFiresTheInterrupt) {
  StopSignals stop;
  ASSERT_TRUE(stop.interrupt().valid());
  EXPECT_FALSE(stop.check());
  EXPECT_FALSE(stop.wait(10ms));
  // Ctrl+Break to our own console's process group (ours, started with one).
  ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0));
  EXPECT_TRUE(stop.wait(10s));
  EXPECT_TRUE(stop.interrupt().fired());
  EXPECT_TRUE(stop.received());
}

// The first wait runs out its 10 ms with no request, so nothing has fired before pause and resume
// are tried.
TEST(StopSignals, WithoutARequestNothingFiresAndPauseLetsGo) {
  StopSignals stop;
  EXPECT_FALSE(stop.wait(10ms));
  EXPECT_FALSE(stop.interrupt().fired());
  stop.pause();
  EXPECT_FALSE(stop.interrupt().valid());
  stop.resume();
  EXPECT_TRUE(stop.interrupt().valid());
  EXPECT_FALSE(stop.check());
}

}  // namespace
}  // namespace yav::platform
