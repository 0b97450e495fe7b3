// The local time of day of an instant, and the local zone's distance from UTC then.
#pragma once

#include <cstdint>

namespace yav::platform {

/// An instant as the local clock shows it.
struct LocalTime {
  std::int64_t year = 1970;
  int month = 1;  ///< 1-12
  int day = 1;    ///< 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  /// Seconds east of UTC in force at that instant (daylight saving time included).
  std::int32_t utc_offset_seconds = 0;
};

/// The local time of whole Unix seconds, under the zone in force now (read afresh at every
/// call, so a changed zone takes effect).
LocalTime local_time(std::int64_t unix_seconds);

}  // namespace yav::platform
