// The two-slice envelope: a body's live-context and project-context slices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yav::base {

/// The slices of a body. Absent: the tag pair was not found; empty: found with nothing
/// but white space inside.
struct TwoSlice {
  std::optional<std::string> live;
  std::optional<std::string> project;
};

/// The text between the first "<name>" and the first "</name>" after it, trimmed of
/// Unicode white space; none when either is missing.
std::optional<std::string> extract_tag(std::string_view body, std::string_view name);

/// Splits a body into its slices. A body with neither pair is all live slice (trimmed).
TwoSlice parse_two_slice(std::string_view body);

}  // namespace yav::base
