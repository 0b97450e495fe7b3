/*
 * Decides whether a routed write may replace a context file and then performs it. The writer reads
 * the file's existing precedence marker, asks the decision function, prints its log line on
 * standard error and, when the write may go ahead, writes the new content atomically with a fresh
 * marker naming the source and the same time the decision used. Only writes from the "llm" source
 * can be held back, and only by a "direct" marker newer than the window. The debug methods turn
 * the resulting states into text for checks and logs.
 */
#include "commune/route_guard.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/atomic_write.h"
#include "base/debug_text.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/project_name.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "platform/utf8_path.h"

namespace yav::commune {
namespace {

// The names match the enum names one to one, so debug text shows the state as it is spelled in
// code.
std::string_view kind_name(SliceWriteState::Kind kind) {
  switch (kind) {
    case SliceWriteState::Kind::Written:
      return "Written";
    case SliceWriteState::Kind::SkippedNoSlice:
      return "SkippedNoSlice";
    case SliceWriteState::Kind::SkippedNoProjectName:
      return "SkippedNoProjectName";
    case SliceWriteState::Kind::IoError:
      return "IoError";
  }
  return "";
}

}  // namespace

std::string SliceWriteState::debug() const {
  // Only an I/O error carries text, shown quoted.
  if (kind == Kind::IoError) return fmt::format("IoError({})", base::debug_quoted(error));
  return std::string(kind_name(kind));
}

std::string RouteOutcome::debug() const {
  return fmt::format("RouteOutcome {{ live: {}, project: {} }}", live.debug(), project.debug());
}

GuardDecision decide_route_guard(std::string_view self_id, std::string_view slice,
                                 std::string_view source, const std::optional<Marker>& existing,
                                 std::int64_t now, std::int64_t window_secs) {
  // A direct write always goes ahead, and says so in the log.
  if (source == "direct") {
    return {true, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (source=direct; "
                              "always writes)",
                              self_id, slice)};
  }
  // Sources other than "direct" and "llm" go ahead without a log line.
  if (source != "llm") return {true, std::nullopt};
  const std::string at = base::format_iso_utc(now);
  // With no marker there is nothing an llm write could override.
  if (!existing) {
    return {true, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (no existing "
                              "marker; attempt source=llm at={})",
                              self_id, slice, at)};
  }
  // An llm write may replace anything not written directly, including an earlier llm write.
  if (existing->source != "direct") {
    return {true, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (existing "
                              "source={} routed_at={}; attempt source=llm at={})",
                              self_id, slice, existing->source, existing->routed_at, at)};
  }
  // A direct marker whose time cannot be read does not hold back the write.
  auto routed = base::parse_rfc3339(existing->routed_at);
  if (!routed) {
    return {true, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (malformed "
                              "routed_at={}; attempt source=llm at={})",
                              self_id, slice, existing->routed_at, at)};
  }
  const std::int64_t delta = now - *routed;
  // With a 600 s window, a direct marker at 10:00:00 and an attempt at 10:05:00, delta is 300 and
  // the write is suppressed; a marker time later than now gives a negative delta and is suppressed
  // too.
  if (delta < window_secs) {
    return {false, fmt::format("[ROUTE-GUARD] decision=SUPPRESS for {} slice={} (existing "
                               "source=direct routed_at={}; attempt source=llm at={}; "
                               "window={}s; delta={}s)",
                               self_id, slice, existing->routed_at, at, window_secs, delta)};
  }
  // At a delta equal to the window or beyond, the llm write goes ahead.
  return {true, fmt::format("[ROUTE-GUARD] decision=PROCEED for {} slice={} (existing "
                            "source=direct routed_at={}; attempt source=llm at={}; window={}s; "
                            "delta={}s \u2014 outside window)",
                            self_id, slice, existing->routed_at, at, window_secs, delta)};
}

SliceWriteState route_guard_write(std::string_view self_id, std::string_view slice,
                                  const std::filesystem::path& path, std::string_view content,
                                  std::string_view source) {
  // An unreadable file, a refused link or text that is not valid UTF-8 leaves `old` empty, so the
  // guard sees the file as empty.
  std::string old;
  if (auto text = base::read_file(path, platform::Links::Refuse);
      text && base::is_valid_utf8(*text)) {
    old = *text;
  }
  const std::int64_t now = platform::unix_now();
  // Only llm writes read the configured window; for other sources the window plays no part in the
  // decision.
  const std::int64_t window =
      source == "llm" ? home::read_route_guard_window_secs() : home::kDefaultRouteGuardWindowSecs;
  GuardDecision decision =
      decide_route_guard(self_id, slice, source, parse_precedence_marker(old), now, window);
  // The log line is flushed at once, so it appears on standard error before the write happens.
  if (decision.log_line) {
    std::string line = *decision.log_line + "\n";
    platform::write_text(stderr, line);
    std::fflush(stderr);
  }
  // A suppressed write is reported as SkippedNoSlice and leaves the file as it was.
  if (!decision.write) return SliceWriteState::skipped_no_slice();
  // The marker's time is the same `now` the guard decided with, so the next decision measures from
  // the time written here.
  auto written = base::atomic_write_string(
      path, prepend_precedence_marker_at(content, source, base::format_iso_utc(now)));
  if (!written) {
    return SliceWriteState::io_error(
        fmt::format("write {}: {}", platform::utf8_of(path), written.error().code.message()));
  }
  return SliceWriteState::written();
}

}  // namespace yav::commune
