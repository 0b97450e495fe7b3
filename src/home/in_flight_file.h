// The in-flight record of a Psyche perch (`in-flight.jsonl`): the messages its inner poll
// handed out that still wait for, or are in, their Claude turn. The inner poll appends each
// message before it prints it, and the wrapper marks and removes them as it handles them;
// both change the record only under its lock, reading it again each time, so neither loses
// the other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace yav::home {

/// The record's name inside the Psyche perch.
inline constexpr std::string_view kInFlightFile = "in-flight.jsonl";
/// Where a record that could not be read whole is set aside for a person to look at.
inline constexpr std::string_view kInFlightBadFile = "in-flight.jsonl.bad";

/// One message of a pass.
struct InFlightEntry {
  std::uint64_t id = 0;
  /// How many wrappers began its handling.
  std::uint32_t starts = 0;
  /// The inner poll's line, as the loop hands it to its arms.
  std::string body;
  /// How many of its Claude turns ended and failed; above 0 the message is held for another.
  std::uint32_t failures = 0;
  bool operator==(const InFlightEntry&) const = default;
};

/// One compact JSON object per line, in order: {"id":N,"starts":N,"body":"…"}, with
/// "failures":N behind the body once a turn for it failed.
std::string format_in_flight(const std::vector<InFlightEntry>& entries);

/// What a record's text holds: its readable entries in order, and how many lines (not
/// blank) were not one (not JSON, a member missing or of the wrong kind, an id repeated).
struct ParsedInFlight {
  std::vector<InFlightEntry> entries;
  std::size_t bad_lines = 0;
};
ParsedInFlight parse_in_flight(std::string_view text);

/// Adds `bodies` (not yet begun) behind the entries of the record at `file`, under its lock,
/// durably. Fails, adding nothing, when the record cannot be locked, read whole or written.
tl::expected<void, std::string> append_in_flight(const std::filesystem::path& file,
                                                 const std::vector<std::string>& bodies);

}  // namespace yav::home
