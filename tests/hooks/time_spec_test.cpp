// The time specs of `new-alarm` and the calendar they are read by.
#include "hooks/time_spec.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hooks/alarms.h"
#include "hooks/support/temp_home.h"
#include "platform/clock.h"

namespace yav::hooks {
namespace {

// 2026-03-29T15:30:00Z
constexpr std::int64_t kSpecNow = 1774798200;

std::chrono::system_clock::time_point at_time(std::int64_t secs) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

struct SpecCase {
  std::string spec;
  std::int64_t expected;  // relative to kSpecNow
};

TEST(ParseTimeSpec, RelativeSpecsCountFromNow) {
  test::TempHome home;
  platform::FakeWallClock clock(at_time(kSpecNow));
  const SpecCase cases[] = {
      {"+30m", 1800}, {"+2h", 7200},  {"+1h30m", 5400}, {"+0m", 0},
      {"++5m", 300},  {"+-5m", -300}, {"+90m", 5400},   {"+1h90m", 9000},
  };
  for (const auto& c : cases) {
    auto got = parse_time_spec(c.spec);
    ASSERT_TRUE(got) << c.spec << ": " << got.error();
    EXPECT_EQ(*got, kSpecNow + c.expected) << c.spec;
  }
}

// Local wall-clock times in a named zone are in alarms_posix_test.cpp: Windows reads the
// machine's zone, which a test cannot set.
TEST(ParseTimeSpec, AnExplicitOffsetIsIndependentOfTheMachinesZone) {
  test::TempHome home("America/Los_Angeles");
  platform::FakeWallClock clock(at_time(kSpecNow));
  EXPECT_EQ(parse_time_spec("2026-03-29T15:30:00Z").value(), kSpecNow);
  EXPECT_EQ(parse_time_spec("2026-03-29 17:30:00.75+02:00").value(), kSpecNow);
}

TEST(ParseTimeSpec, TheFirstAndLastAcceptedInstantsKeepTheirCalendarText) {
  test::TempHome home;
  platform::FakeWallClock clock(at_time(kSpecNow));
  // Beyond the years a clock time point can hold: the texts must still name the instant set.
  const std::pair<const char*, const char*> cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
  };
  for (const auto& [spec, text] : cases) {
    const std::int64_t epoch = parse_time_spec(spec).value();
    EXPECT_THAT(timed_pulse_text({epoch, "m"}, epoch),
                ::testing::StartsWith(fmt::format("TIMED PULSE (target={}; fired={})", text, text)))
        << spec;
  }
}

TEST(ParseTimeSpec, ErrorTexts) {
  test::TempHome home;
  platform::FakeWallClock clock(at_time(kSpecNow));
  const std::pair<std::string, std::string> cases[] = {
      {"bad",
       "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
       "+2h, +1h30m)"},
      {"",
       "unrecognized time spec '': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
       "+2h, +1h30m)"},
      {"+xyz", "unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm"},
      {"+", "unrecognized time spec '+': expected +Nm, +Nh, or +NhMm"},
      {"+h", "invalid hours in 'h'"},
      {"+1h30", "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm"},
      {"+1hm", "invalid minutes in '1hm'"},
      {"+m", "invalid minutes in 'm'"},
      {"+ 5m", "invalid minutes in ' 5m'"},
      {"2026-02-30T10:00:00",
       "unrecognized time spec '2026-02-30T10:00:00': expected ISO-8601 (2026-03-29T15:30:00) or "
       "relative (+30m, +2h, +1h30m)"},
      // Sums that overflow or leave the calendar are refused rather than fired at nonsense.
      {"+9223372036854775807m", "time spec '+9223372036854775807m' is out of range"},
      {"+3000000000h", "time spec '+3000000000h' is out of range"},
  };
  for (const auto& [spec, message] : cases) {
    auto got = parse_time_spec(spec);
    ASSERT_FALSE(got) << spec;
    EXPECT_EQ(got.error(), message) << spec;
  }
}

}  // namespace
}  // namespace yav::hooks
