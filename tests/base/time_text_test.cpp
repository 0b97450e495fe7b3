#include "base/time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <limits>

#include "base/support/scratch.h"
#include "platform/clock.h"

namespace yav::base {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using yav::testing::EnvGuard;

system_clock::time_point at(std::int64_t unix_seconds) {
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
    EXPECT_EQ(format_timestamp_at(at(c.unix_seconds)), c.stamp) << c.tz;
    EXPECT_EQ(format_local_offset_at(at(c.unix_seconds)), c.with_offset) << c.tz;
  }
  tzset();
}

TEST(TimeText, NowTextsFollowTheWallClock) {
  EnvGuard env;
  env.set("TZ", "PST8PDT,M3.2.0,M11.1.0");
  // Fractions are dropped, never rounded up.
  platform::FakeWallClock clock(at(1768507200) + std::chrono::milliseconds(999));
  EXPECT_EQ(now_iso_utc(), "2026-01-15T20:00:00Z");
  EXPECT_EQ(format_timestamp(), "2026-01-15 12:00:00 PST");
  EXPECT_EQ(now_local_offset(), "2026-01-15T12:00:00-08:00");
  tzset();
}

TEST(TimeText, UtcTexts) {
  EXPECT_EQ(format_iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_iso_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_iso_utc(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(format_iso_utc(253402300799), "9999-12-31T23:59:59Z");
  std::string now = now_iso_utc();
  EXPECT_EQ(now.size(), 20u);
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_EQ(now.find_first_of(".+ "), std::string::npos);
  EXPECT_LT(std::llabs(iso_to_epoch(now) - platform::unix_now()), 2);
}

TEST(RelativeTime, UnitBoundaries) {
  struct Case {
    std::int64_t now;
    const char* text;
  };
  const Case cases[] = {
      {0, "0s ago"},        {30, "30s ago"},        {59, "59s ago"},      {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},      {3600, "1h ago"},     {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},      {172800, "2d ago"},   {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},    {2505600, "4w ago"},  {2592000, "1mo ago"},
      {5184000, "2mo ago"}, {31449600, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_time(0, c.now), c.text) << c.now;
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(relative_time(kMin, kMax), "292471208677y ago");
  EXPECT_EQ(relative_time(kMax, kMin), "0s ago");
}

TEST(IsoToEpoch, Rfc3339DateTimes) {
  struct Case {
    const char* text;
    std::int64_t epoch;
  };
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01t00:00:00z", 1767225600},
      {"2026-01-01 00:00:00Z", 1767225600},
      {"2026-01-01T05:30:00+05:30", 1767225600},
      {"2025-12-31T16:00:00-08:00", 1767225600},
      {"2026-01-01T00:00:00.999Z", 1767225600},
      {"1969-12-31T23:59:59Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"", 0},
      {"not-a-timestamp", 0},
      {"2026-01-01T00:00:00", 0},
      {"2026-01-01", 0},
      {"2026-13-01T00:00:00Z", 0},
      {"2025-02-29T00:00:00Z", 0},
      {"2026-01-01T24:00:00Z", 0},
      {"2026-01-01T00:00:00.Z", 0},
      {"2026-01-01T00:00:00Z ", 0},
      {"2026-01-01T00:00:00+0530", 0},
      {"+2026-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_to_epoch(c.text), c.epoch) << c.text;
}

}  // namespace
}  // namespace yav::base
