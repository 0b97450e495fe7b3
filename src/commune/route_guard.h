// The route guard: every routed write of a context file stamps its precedence marker, and a
// Psyche ("llm") write is withheld while a write of the user's Self ("direct") is younger
// than the route-guard window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commune/precedence_marker.h"

namespace yav::commune {

/// What became of one slice of a routed body.
struct SliceWriteState {
  enum class Kind { Written, SkippedNoSlice, SkippedNoProjectName, IoError };
  Kind kind = Kind::SkippedNoSlice;
  std::string error;  ///< IoError only: which step failed and why

  static SliceWriteState written() { return {Kind::Written, {}}; }
  static SliceWriteState skipped_no_slice() { return {Kind::SkippedNoSlice, {}}; }
  static SliceWriteState skipped_no_project_name() { return {Kind::SkippedNoProjectName, {}}; }
  static SliceWriteState io_error(std::string text) { return {Kind::IoError, std::move(text)}; }

  bool operator==(const SliceWriteState&) const = default;
  /// The variant's name; an IoError adds its text quoted in parentheses: `IoError("…")`.
  std::string debug() const;
};

/// The states of the two slices of one routed body.
struct RouteOutcome {
  SliceWriteState live;
  SliceWriteState project;
  bool operator==(const RouteOutcome&) const = default;
  /// "RouteOutcome { live: <state>, project: <state> }".
  std::string debug() const;
};

/// The guard's decision for one write: whether to write, and the line it logs (if any).
struct GuardDecision {
  bool write = true;
  std::optional<std::string> log_line;  ///< without its line feed
  bool operator==(const GuardDecision&) const = default;
};

/// Decides a write of `source` over a file whose slot holds `existing`, at `now` (Unix
/// seconds) with a window of `window_secs`. `self_id` and `slice` only fill the log line.
GuardDecision decide_route_guard(std::string_view self_id, std::string_view slice,
                                 std::string_view source, const std::optional<Marker>& existing,
                                 std::int64_t now, std::int64_t window_secs);

/// Guards and writes one slice file: reads the marker the file carries (an unreadable or
/// non-UTF-8 file counts as empty), logs the decision on standard error, and replaces the
/// file whole with `content` under a fresh marker (a reader never sees it half-written).
/// Written, SkippedNoSlice when withheld, or IoError "write <path>: <reason>". The window is
/// `route_guard_window_secs` of the current directory's ".planning/config.json" (60).
SliceWriteState route_guard_write(std::string_view self_id, std::string_view slice,
                                  const std::filesystem::path& path, std::string_view content,
                                  std::string_view source);

}  // namespace yav::commune
