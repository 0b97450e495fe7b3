// Time texts: the local text with a Pacific zone label, UTC texts, local texts with a
// numeric offset, relative ages, and the RFC 3339 parse.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yav::base {

/// Local "%Y-%m-%d %H:%M:%S" of `at`, a blank and "PST" (offset -08:00), "PDT" (-07:00)
/// or "PT" (any other offset).
std::string format_timestamp_at(std::chrono::system_clock::time_point at);
/// `format_timestamp_at` of the current wall-clock time.
std::string format_timestamp();

/// UTC "%Y-%m-%dT%H:%M:%SZ" of whole Unix seconds (exactly 20 characters for years
/// 1970-9999).
std::string format_iso_utc(std::int64_t unix_seconds);
/// `format_iso_utc` of the current time, fractions dropped.
std::string now_iso_utc();

/// Local "%Y-%m-%dT%H:%M:%S" followed by the offset as "+HH:MM" or "-HH:MM".
std::string format_local_offset_at(std::chrono::system_clock::time_point at);
/// `format_local_offset_at` of whole Unix seconds, for any year 1 to 9999 (a clock time point
/// spans only the years 1678 to 2261).
std::string format_local_offset_of(std::int64_t unix_seconds);
/// `format_local_offset_at` of the current wall-clock time.
std::string now_local_offset();

/// The age of `then` seen from `now`: "{n}s ago", "{n}m ago", "{n}h ago", "{n}d ago",
/// "{n}w ago", "{n}mo ago" or "{n}y ago" (months of 30 days, years of 365). A negative
/// distance counts as 0; the subtraction saturates.
std::string relative_time(std::int64_t then, std::int64_t now);

/// Whole Unix seconds of an RFC 3339 date-time ("T", "t" or a blank between date and time,
/// optional fraction, "Z"/"z" or "+HH:MM"/"-HH:MM", the offset honoured); none when `text`
/// is not one.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
/// Whole Unix seconds of an RFC 3339 date-time ("T", "t" or a blank between date and
/// time, optional fraction, "Z"/"z" or "+HH:MM"/"-HH:MM"); 0 when it does not parse.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace yav::base
