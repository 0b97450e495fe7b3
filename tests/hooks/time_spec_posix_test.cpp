// Local wall-clock time specs in a zone with daylight saving time (TZ is read on POSIX).
#include <gtest/gtest.h>

#include <chrono>

#include "hooks/support/temp_home.h"
#include "hooks/time_spec.h"
#include "platform/clock.h"

namespace yav::hooks {
namespace {

TEST(ParseTimeSpec, LocalTimesFollowTheZone) {
  test::TempHome home("America/Los_Angeles");
  platform::FakeWallClock clock(
      std::chrono::system_clock::time_point(std::chrono::seconds(1774798200)));
  // 08:30 PDT is 15:30 UTC.
  EXPECT_EQ(parse_time_spec("2026-03-29T08:30:00").value(), 1774798200);
  // Spring forward skips 02:30, fall back repeats 01:30.
  EXPECT_EQ(parse_time_spec("2026-03-08T02:30:00").error(),
            "ambiguous local datetime '2026-03-08T02:30:00'");
  EXPECT_EQ(parse_time_spec("2026-11-01T01:30:00").error(),
            "ambiguous local datetime '2026-11-01T01:30:00'");
}

}  // namespace
}  // namespace yav::hooks
