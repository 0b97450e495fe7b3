#include "platform/local_time.h"

#include <algorithm>
#include <chrono>

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
constexpr std::int64_t kEpochOf1601 = 11'644'473'600;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

FILETIME file_time_of(std::int64_t unix_seconds) {
  const auto ticks = static_cast<std::uint64_t>((unix_seconds + kEpochOf1601) * kTicksPerSecond);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t seconds_of(const FILETIME& time) {
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  return ticks / kTicksPerSecond - kEpochOf1601;
}

// The zone's distance from UTC at `unix_seconds`.
std::int32_t utc_offset_at(std::int64_t unix_seconds) {
  // The system converts the years 1601 to 30827; earlier or later instants take the rules of
  // the nearest year it knows.
  constexpr std::int64_t kFirst = -kEpochOf1601 + 86400;
  constexpr std::int64_t kLast = 253402300799;  // 9999-12-31T23:59:59Z
  const std::int64_t at = std::clamp(unix_seconds, kFirst, kLast);
  const FILETIME utc_file = file_time_of(at);
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&utc_file, &utc)) return 0;
  // The zone's rules for that year where the system keeps them (historical daylight saving
  // time), else its present ones.
  TIME_ZONE_INFORMATION zone{};
  const bool known = ::GetTimeZoneInformationForYear(utc.wYear, nullptr, &zone) != 0;
  if (!::SystemTimeToTzSpecificLocalTime(known ? &zone : nullptr, &utc, &local)) return 0;
  FILETIME local_file{};
  if (!::SystemTimeToFileTime(&local, &local_file)) return 0;
  return static_cast<std::int32_t>(seconds_of(local_file) - at);
}

}  // namespace

LocalTime local_time(std::int64_t unix_seconds) {
  using namespace std::chrono;
  LocalTime out;
  out.utc_offset_seconds = utc_offset_at(unix_seconds);
  const sys_seconds local{seconds(unix_seconds + out.utc_offset_seconds)};
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  out.year = static_cast<int>(date.year());
  out.month = static_cast<int>(static_cast<unsigned>(date.month()));
  out.day = static_cast<int>(static_cast<unsigned>(date.day()));
  out.hour = static_cast<int>(time.hours().count());
  out.minute = static_cast<int>(time.minutes().count());
  out.second = static_cast<int>(time.seconds().count());
  return out;
}

}  // namespace yav::platform
