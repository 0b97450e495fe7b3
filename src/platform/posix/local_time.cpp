#include "platform/local_time.h"

#include <ctime>

namespace yav::platform {

LocalTime local_time(std::int64_t unix_seconds) {
  // TZ is read afresh so a changed zone takes effect.
  ::tzset();
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return LocalTime{tm.tm_year + std::int64_t{1900},
                   tm.tm_mon + 1,
                   tm.tm_mday,
                   tm.tm_hour,
                   tm.tm_min,
                   tm.tm_sec,
                   static_cast<std::int32_t>(tm.tm_gmtoff)};
}

}  // namespace yav::platform
