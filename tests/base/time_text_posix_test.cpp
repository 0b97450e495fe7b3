#include <gtest/gtest.h>
#include <time.h>

#include "base/support/scratch.h"
#include "base/time_text.h"
#include "platform/clock.h"

// Local texts under zones set through TZ, which only POSIX systems read.
namespace yav::base {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using yav::testing::EnvGuard;

system_clock::time_point at_unix(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Zones are POSIX TZ strings so no time-zone database is needed.
TEST(TimeText, LocalTextsUnderFixedZones) {
  struct Case {
    const char* tz;
    std::int64_t unix_seconds;
    const char* stamp;
    const char* with_offset;
  };
  constexpr const char* kLosAngeles = "PST8PDT,M3.2.0,M11.1.0";
  const Case cases[] = {
      // 2026-01-15T20:00:00Z, winter in Los Angeles
      {kLosAngeles, 1768507200, "2026-01-15 12:00:00 PST", "2026-01-15T12:00:00-08:00"},
      // 2026-07-04T19:30:05Z, summer
      {kLosAngeles, 1783193405, "2026-07-04 12:30:05 PDT", "2026-07-04T12:30:05-07:00"},
      {"UTC0", 1768507200, "2026-01-15 20:00:00 PT", "2026-01-15T20:00:00+00:00"},
      {"IST-5:30", 1768507200, "2026-01-16 01:30:00 PT", "2026-01-16T01:30:00+05:30"},
      // Any zone at -07:00 is labelled PDT, daylight time or not.
      {"MST7", 1768507200, "2026-01-15 13:00:00 PDT", "2026-01-15T13:00:00-07:00"},
      {"NST3:30", 1768507200, "2026-01-15 16:30:00 PT", "2026-01-15T16:30:00-03:30"},
      {"XST8", 0, "1969-12-31 16:00:00 PST", "1969-12-31T16:00:00-08:00"},
  };
  for (const auto& c : cases) {
    EnvGuard env;
    env.set("TZ", c.tz);
    EXPECT_EQ(format_timestamp_at(at_unix(c.unix_seconds)), c.stamp) << c.tz;
    EXPECT_EQ(format_local_offset_at(at_unix(c.unix_seconds)), c.with_offset) << c.tz;
  }
  tzset();
}

TEST(TimeText, NowTextsFollowTheWallClock) {
  EnvGuard env;
  env.set("TZ", "PST8PDT,M3.2.0,M11.1.0");
  // Fractions are dropped, never rounded up.
  platform::FakeWallClock clock(at_unix(1768507200) + std::chrono::milliseconds(999));
  EXPECT_EQ(now_iso_utc(), "2026-01-15T20:00:00Z");
  EXPECT_EQ(format_timestamp(), "2026-01-15 12:00:00 PST");
  EXPECT_EQ(now_local_offset(), "2026-01-15T12:00:00-08:00");
  tzset();
}

}  // namespace
}  // namespace yav::base
