/*
 * Converts between Unix seconds and date-time texts. UTC texts come from integer day arithmetic
 * (days_from_civil and civil_from_days), while local texts take their fields and zone offset from
 * platform::local_time and share one formatter. Clock time points are floored to whole seconds
 * first. parse_rfc3339 walks the text with a Scanner, checks field ranges only once the whole text
 * has matched, and maps the result back through days_from_civil; relative_time only sorts a
 * difference into buckets.
 */
#include "base/time_text.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "platform/clock.h"
#include "platform/local_time.h"

namespace yav::base {
namespace {

using std::chrono::system_clock;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Floor division: a negative year must fall in the earlier 400-year era, and plain `/` truncates
  // toward zero, so 399 is subtracted first.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  // The same floor division, over eras of 146097 days, the length of 400 Gregorian years.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// Floors rather than truncates: half a second before the epoch gives -1, not 0, so the text shows
// the second that has begun.
std::int64_t floor_seconds(system_clock::time_point at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

std::string local_date_time(const platform::LocalTime& tm, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.year, tm.month, tm.day, separator,
                     tm.hour, tm.minute, tm.second);
}

// Gregorian rule: year 100 is not a leap year, year 400 is.
bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12 or kDays is read out of range; parse_rfc3339 checks the month before it
  // calls this.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// A cursor over the text of an RFC 3339 date-time.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // On failure neither `pos_` nor `out` changes, so a caller can try another form at the same
  // place.
  bool digits(std::size_t n, int& out) {
    if (pos_ + n > s_.size()) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[pos_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    out = v;
    return true;
  }
  bool accept(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool accept_digit() {
    if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      ++pos_;
      return true;
    }
    return false;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string format_timestamp_at(system_clock::time_point at) {
  const platform::LocalTime tm = platform::local_time(floor_seconds(at));
  // Offsets are seconds east of UTC, so -28800 is eight hours west.
  const char* label = tm.utc_offset_seconds == -28800   ? "PST"
                      : tm.utc_offset_seconds == -25200 ? "PDT"
                                                        : "PT";
  return fmt::format("{} {}", local_date_time(tm, ' '), label);
}

std::string format_timestamp() {
  return format_timestamp_at(platform::wall_now());
}

std::string format_iso_utc(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // `/` and `%` truncate toward zero: -1 gives days 0 and rem -1, moved here to days -1 and rem
  // 86399, which is 23:59:59 of the day before.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rem / 3600,
                     rem % 3600 / 60, rem % 60);
}

std::string now_iso_utc() {
  return format_iso_utc(floor_seconds(platform::wall_now()));
}

std::string format_local_offset_at(system_clock::time_point at) {
  return format_local_offset_of(floor_seconds(at));
}

std::string format_local_offset_of(std::int64_t unix_seconds) {
  const platform::LocalTime tm = platform::local_time(unix_seconds);
  long offset = tm.utc_offset_seconds;
  char sign = offset < 0 ? '-' : '+';
  // The sign is printed on its own, so -19800 becomes '-' and 19800, shown as 05:30.
  long magnitude = offset < 0 ? -offset : offset;
  return fmt::format("{}{}{:02}:{:02}", local_date_time(tm, 'T'), sign, magnitude / 3600,
                     magnitude % 3600 / 60);
}

std::string now_local_offset() {
  return format_local_offset_at(platform::wall_now());
}

std::string relative_time(std::int64_t then, std::int64_t now) {
  std::int64_t delta = 0;
  // On overflow the direction of the true difference picks the bound; a clamped negative result
  // then becomes 0 below.
  if (__builtin_sub_overflow(now, then, &delta)) {
    delta = now > then ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  if (delta < 0) delta = 0;
  // Each bucket divides by its unit and floors: 90 gives "1m ago", 700000 gives "1w ago".
  if (delta < 60) return fmt::format("{}s ago", delta);
  if (delta < 3600) return fmt::format("{}m ago", delta / 60);
  if (delta < 86400) return fmt::format("{}h ago", delta / 3600);
  if (delta < 604800) return fmt::format("{}d ago", delta / 86400);
  if (delta < 2592000) return fmt::format("{}w ago", delta / 604800);
  if (delta < 31536000) return fmt::format("{}mo ago", delta / 2592000);
  return fmt::format("{}y ago", delta / 31536000);
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!s.digits(4, year) || !s.accept('-') || !s.digits(2, month) || !s.accept('-') ||
      !s.digits(2, day)) {
    return std::nullopt;
  }
  // A failed accept leaves the cursor where it was, so the three separators are tried in turn at
  // the same position.
  if (!s.accept('T') && !s.accept('t') && !s.accept(' ')) return std::nullopt;
  if (!s.digits(2, hour) || !s.accept(':') || !s.digits(2, minute) || !s.accept(':') ||
      !s.digits(2, second)) {
    return std::nullopt;
  }
  // Fraction digits are consumed and then dropped, so the result is truncated to whole seconds; a
  // '.' with no digit after it fails.
  if (s.accept('.')) {
    if (!s.accept_digit()) return std::nullopt;
    while (s.accept_digit()) {
    }
  }
  int offset = 0;
  if (!s.accept('Z') && !s.accept('z')) {
    int sign = 0;
    if (s.accept('+')) {
      sign = 1;
    } else if (s.accept('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    int oh = 0, om = 0;
    // Only the offset's shape and range are checked here: "+05:30" gives 19800, which is
    // subtracted later to move the local reading to UTC.
    if (!s.digits(2, oh) || !s.accept(':') || !s.digits(2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!s.done()) return std::nullopt;
  // `month` is tested first so that days_in_month never sees a month outside 1 to 12.
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::nullopt;
  }
  // A leap second counts as the last second of its minute.
  if (second == 60) second = 59;
  // Adding the time of day and subtracting the offset turns the local reading into UTC, so
  // 01:00:00+01:00 equals 00:00:00Z of the same date.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::int64_t iso_to_epoch(std::string_view text) {
  return parse_rfc3339(text).value_or(0);
}

}  // namespace yav::base
