/*
 * Turns the time specs of `new-alarm` into epoch seconds. `parse_time_spec` tries three forms in
 * order: a "+" relative offset (through `parse_decimal` and `offset_time`), then an RFC 3339
 * date-time with an offset, then a local wall-clock time. The last two share `parse_wall`,
 * `valid_fields` and `days_from_civil`. A local time is resolved by `local_instants`, which asks
 * `platform::local_time` for the offsets in force around it. The relative and RFC 3339 results are
 * checked against `kMinEpoch` and `kMaxEpoch`.
 */
#include "hooks/time_spec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "hooks/alarms.h"
#include "platform/local_time.h"

namespace yav::hooks {
namespace {

// An optional sign and one or more ASCII digits, nothing else, fitting 64 bits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  bool negative = false;
  // Only one sign is stripped, so "+-5" fails at the digit check and a lone "-" fails as empty.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so INT64_MIN fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // More than 20 digits, or a value above the unsigned 64-bit range, fails here with an error code
  // instead of wrapping.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    // Negating 9223372036854775808 as a signed value would overflow, so that single magnitude
    // returns `INT64_MIN` directly.
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// now + a * unit + b, refusing overflow and times without a calendar text.
tl::expected<std::int64_t, std::string> offset_time(std::int64_t now, std::int64_t a,
                                                    std::int64_t unit, std::int64_t b,
                                                    std::string_view spec) {
  std::int64_t scaled = 0;
  std::int64_t sum = 0;
  // Each step is checked in order: the product, the sum with now, then the sum with `b`. For
  // example, now 1000 with "+2h" gives 1000 + 2*3600 + 0 = 8200. A signed count such as "+-2h"
  // moves backwards, to now minus 7200.
  if (__builtin_mul_overflow(a, unit, &scaled) || __builtin_add_overflow(now, scaled, &sum) ||
      __builtin_add_overflow(sum, b, &sum) || sum < kMinEpoch || sum > kMaxEpoch) {
    return tl::make_unexpected(fmt::format("time spec '{}' is out of range", spec));
  }
  return sum;
}

bool two_digits(std::string_view s, std::size_t at, int& out) {
  // The bound check comes first, so a short text is refused without reading past its end.
  if (at + 2 > s.size()) return false;
  char a = s[at];
  char b = s[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

struct WallFields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// "YYYY-MM-DD?HH:MM:SS" where ? is one of `separators`; the rest of the text after it.
std::optional<std::pair<WallFields, std::string_view>> parse_wall(std::string_view s,
                                                                  std::string_view separators) {
  // 19 is the length of "YYYY-MM-DD?HH:MM:SS". Anything shorter cannot hold all six fields.
  if (s.size() < 19) return std::nullopt;
  WallFields f;
  int y1 = 0, y2 = 0;
  if (!two_digits(s, 0, y1) || !two_digits(s, 2, y2) || s[4] != '-' || !two_digits(s, 5, f.month) ||
      s[7] != '-' || !two_digits(s, 8, f.day) || separators.find(s[10]) == std::string_view::npos ||
      !two_digits(s, 11, f.hour) || s[13] != ':' || !two_digits(s, 14, f.minute) || s[16] != ':' ||
      !two_digits(s, 17, f.second)) {
    return std::nullopt;
  }
  // The year is read as two digit pairs, so "2026" gives 20*100 + 26. Year 0 can pass this step
  // but is refused by `valid_fields`.
  f.year = y1 * 100 + y2;
  return std::pair{f, s.substr(19)};
}

bool is_leap(int y) {
  // 2000 is a leap year, while 1900 is not (divisible by 100 but not by 400).
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool valid_fields(const WallFields& f, bool allow_leap_second) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  int days = kDays[f.month - 1] + (f.month == 2 && is_leap(f.year) ? 1 : 0);
  // Fields are checked only against their ranges. Second 60 is allowed only when the caller
  // permits it.
  return f.day <= days && f.hour <= 23 && f.minute <= 59 &&
         f.second <= (allow_leap_second ? 60 : 59);
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so February is the last month and its leap day adds no special
  // case. For example, 1970-01-01 gives 0: the year becomes 1969, `doy` is 306, and `doe` plus the
  // era days equals 719468 exactly.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// An RFC 3339 date-time with an explicit offset, fractions dropped.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  auto wall = parse_wall(s, "Tt ");
  if (!wall) return std::nullopt;
  auto [f, rest] = *wall;
  if (!valid_fields(f, true)) return std::nullopt;
  // Fractional seconds are skipped, not rounded, so ":00.9Z" equals ":00Z". A "." with no digits
  // after it is refused.
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return std::nullopt;
    rest.remove_prefix(digits);
  }
  std::int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!two_digits(rest, 1, oh) || !two_digits(rest, 4, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::int64_t days =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  // A leap second (:60) counts as the first second of the next minute.
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second - offset;
}

// The instants a local wall-clock time denotes: none in a gap, two in a fold. Each offset in
// force within a day of it is tried, and an instant counts when the local clock shows exactly
// those fields then (a leap second, :60, never does).
std::vector<std::int64_t> local_instants(const WallFields& f) {
  // The fields are read as if they were UTC. Each real offset then shifts this value to a
  // candidate instant.
  const std::int64_t as_utc =
      days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
          86400 +
      f.hour * 3600 + f.minute * 60 + f.second;
  std::vector<std::int64_t> found;
  // Probing a day before, at, and after covers a change of offset on either side. In a gap, such
  // as 02:30 on a night the clock jumps from 02:00 to 03:00, both candidates display as 01:30 or
  // 03:30, so none is kept. In a fold, both offsets display the fields, so two are kept.
  for (std::int64_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
    const std::int64_t instant = as_utc - platform::local_time(probe).utc_offset_seconds;
    const platform::LocalTime shown = platform::local_time(instant);
    if (shown.year != f.year || shown.month != f.month || shown.day != f.day ||
        shown.hour != f.hour || shown.minute != f.minute || shown.second != f.second) {
      continue;
    }
    // Probes that share an offset give the same instant, which is kept once.
    if (std::find(found.begin(), found.end(), instant) == found.end()) found.push_back(instant);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

tl::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec) {
  // The clock is read once, so every relative form is measured from the same now.
  const std::int64_t now = now_secs();
  if (spec.starts_with('+')) {
    std::string_view rest = spec.substr(1);
    // For "+1h30m", `hours` reads "1" and `tail` is "30m". A bare "+1h" leaves `tail` empty.
    if (auto h = rest.find('h'); h != std::string_view::npos) {
      auto hours = parse_decimal(rest.substr(0, h));
      if (!hours) return tl::make_unexpected(fmt::format("invalid hours in '{}'", rest));
      std::string_view tail = rest.substr(h + 1);
      if (tail.empty()) return offset_time(now, *hours, 3600, 0, spec);
      // The whole spec must end in 'm' once text follows the 'h', so "+2h5" is refused here. For
      // "+1hm" the minutes text is empty and fails in `parse_decimal`.
      if (!spec.ends_with('m')) {
        return tl::make_unexpected(
            fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", rest));
      }
      auto minutes = parse_decimal(tail.substr(0, tail.size() - 1));
      if (!minutes) return tl::make_unexpected(fmt::format("invalid minutes in '{}'", rest));
      std::int64_t minute_secs = 0;
      // The minutes are turned into seconds here because `offset_time` checks only `a` times
      // `unit` and adds `b` as seconds.
      if (__builtin_mul_overflow(*minutes, std::int64_t{60}, &minute_secs)) {
        return tl::make_unexpected(fmt::format("time spec '{}' is out of range", spec));
      }
      return offset_time(now, *hours, 3600, minute_secs, spec);
    }
    // "+m" reaches `parse_decimal` with empty text and fails as invalid minutes. A bare "+" falls
    // through to the unrecognized error.
    if (!rest.empty() && rest.ends_with('m')) {
      auto minutes = parse_decimal(rest.substr(0, rest.size() - 1));
      if (!minutes) return tl::make_unexpected(fmt::format("invalid minutes in '{}'", rest));
      return offset_time(now, *minutes, 60, 0, spec);
    }
    return tl::make_unexpected(
        fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", rest));
  }
  // RFC 3339 is tried before the local form, so text ending in "Z" or an offset is never read as
  // local time. It also accepts "t" or a space as the separator, while the local form takes only
  // "T".
  if (auto instant = parse_rfc3339(spec)) {
    // Field checks keep the year between 1 and 9999, but an offset can still push a time at the
    // edge of year 1 or year 9999 past the epoch bounds.
    if (*instant < kMinEpoch || *instant > kMaxEpoch) {
      return tl::make_unexpected(fmt::format("time spec '{}' is out of range", spec));
    }
    return *instant;
  }
  // The local form must end right after the seconds. A fraction or a trailing character falls
  // through to the final error.
  if (auto wall = parse_wall(spec, "T"); wall && wall->second.empty()) {
    const WallFields& f = wall->first;
    if (valid_fields(f, false)) {
      auto instants = local_instants(f);
      // A gap (no instant) and a fold (two instants) both give the ambiguous error. Invalid
      // fields, such as Feb 30 or second 60, give the unrecognized one.
      if (instants.size() == 1) return instants.front();
      return tl::make_unexpected(fmt::format("ambiguous local datetime '{}'", spec));
    }
  }
  return tl::make_unexpected(fmt::format(
      "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, "
      "+2h, +1h30m)",
      spec));
}

}  // namespace yav::hooks
