/*
 * Checks that stop writes the message, then ': ', then the reason and a newline to standard error,
 * and then exits with status 1.
 */
#include "base/stop.h"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

TEST(StopDeathTest, PrintsMessageAndReasonAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(stop("Failed to create bin dir", "Permission denied"), ::testing::ExitedWithCode(1),
              "^Failed to create bin dir: Permission denied\n$");
}

}  // namespace
}  // namespace yav::base
