// The time specs of `new-alarm`: relative ("+30m", "+2h", "+1h30m"), an RFC 3339 date-time
// with an offset, or a local wall-clock time, and the calendar they are read by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::hooks {

// Years 1 to 9999: every epoch in this range has a local-time text.
constexpr std::int64_t kMinEpoch = -62135596800;
constexpr std::int64_t kMaxEpoch = 253402300799;

/// The due time of a time spec: "+30m", "+2h", "+1h30m", an RFC 3339 date-time
/// with an offset, or a local "%Y-%m-%dT%H:%M:%S". Errors are the fixed texts of the
/// grammar; a time that overflows or lies outside the years 1 to 9999 is refused.
tl::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);

}  // namespace yav::hooks
