/*
 * Checks the time texts under the machine's own zone. Local RFC 3339 text parses back to its
 * instant, and the checks also cover fixed UTC texts, relative ages at each unit boundary, and
 * which date-time forms the parser accepts or rejects.
 */
#include "base/time_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/clock.h"

namespace yav::base {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

system_clock::time_point at(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

// Under whatever zone this machine has, the local text with its offset names the same
// instant again, in winter, in summer, and far from 1970 either way.
TEST(TimeText, LocalTextWithOffsetNamesTheSameInstant) {
  for (std::int64_t t : {std::int64_t{1768507200}, std::int64_t{1783193405}, std::int64_t{0},
                         std::int64_t{-86400 * 365}, std::int64_t{4102444800}}) {
    const std::string text = format_local_offset_of(t);
    EXPECT_EQ(parse_rfc3339(text), t) << text;
    // The stamp shows the same local date and time, with a Pacific label.
    const std::string stamp = format_timestamp_at(at(t));
    // The stamp's first 19 characters are the offset text's date, a space and its time:
    // "2026-01-15T12:00:00-08:00" gives "2026-01-15 12:00:00".
    EXPECT_EQ(stamp.substr(0, 19), text.substr(0, 10) + " " + text.substr(11, 8)) << stamp;
    EXPECT_TRUE(stamp.ends_with(" PST") || stamp.ends_with(" PDT") || stamp.ends_with(" PT"))
        << stamp;
  }
}

TEST(TimeText, UtcTexts) {
  EXPECT_EQ(format_iso_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_iso_utc(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_iso_utc(951782400), "2000-02-29T00:00:00Z");
  // 253402300799 is the last second of the year 9999, the largest four-digit year.
  EXPECT_EQ(format_iso_utc(253402300799), "9999-12-31T23:59:59Z");
  std::string now = now_iso_utc();
  // Twenty characters: a ten-character date, T, eight characters of time and Z, with no fraction.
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
  // Each unit floors. 2505600 seconds (29 days) is 4w, 2592000 (30 days) starts months, and
  // 31449600 (364 days) stays 12mo until 31536000 (365 days) makes a year.
  const Case cases[] = {
      {0, "0s ago"},        {30, "30s ago"},        {59, "59s ago"},      {60, "1m ago"},
      {300, "5m ago"},      {3599, "59m ago"},      {3600, "1h ago"},     {10800, "3h ago"},
      {86399, "23h ago"},   {86400, "1d ago"},      {172800, "2d ago"},   {604799, "6d ago"},
      {604800, "1w ago"},   {1209600, "2w ago"},    {2505600, "4w ago"},  {2592000, "1mo ago"},
      {5184000, "2mo ago"}, {31449600, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_time(0, c.now), c.text) << c.now;
  // A start time equal to or after now gives 0s ago, never a negative age.
  EXPECT_EQ(relative_time(1000, 1000), "0s ago");
  EXPECT_EQ(relative_time(2000, 1000), "0s ago");
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The span from minimum to maximum is held at the int64 maximum, 9223372036854775807 seconds,
  // which floors to 292471208677 years of 31536000 seconds.
  EXPECT_EQ(relative_time(kMin, kMax), "292471208677y ago");
  EXPECT_EQ(relative_time(kMax, kMin), "0s ago");
}

TEST(IsoToEpoch, Rfc3339DateTimes) {
  struct Case {
    const char* text;
    std::int64_t epoch;
  };
  // The offset is subtracted, so 05:30 at +05:30 is midnight UTC, 1767225600. A fraction is
  // dropped, and lower-case t and z or a space separator are accepted. Every rejected text gives
  // 0.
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
