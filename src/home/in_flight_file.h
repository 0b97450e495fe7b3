// The in-flight record of a Psyche perch (`in-flight.jsonl`): the messages its inner poll
// handed out that still wait for, or are in, their Claude turn. The inner poll appends each
// message before it prints it, and the wrapper marks and removes them as it handles them;
// both change the record only under its lock, reading it again each time, so neither loses
// the other's change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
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
  /// When a held message is due for its next turn, in Unix milliseconds: kept in the record,
  /// so that every wrapper after the one that held it keeps the schedule. None: due now.
  std::optional<std::int64_t> due_ms = std::nullopt;
  /// A sign-off's answer named this held message to the Self: when the pair ends before its
  /// next turn, the Self is not told of it again.
  bool named_at_signoff = false;
  bool operator==(const InFlightEntry&) const = default;
};

/// One compact JSON object per line, in order: {"id":N,"starts":N,"body":"…"}, with
/// "failures":N behind the body once a turn for it failed, "due_ms":N once it is held and
/// "named_at_signoff":true once a sign-off named it.
std::string format_in_flight(const std::vector<InFlightEntry>& entries);

/// What a record's text holds: its readable entries in order, and how many lines (not
/// blank) were not one (not JSON, a member missing or of the wrong kind, an id repeated).
struct ParsedInFlight {
  std::vector<InFlightEntry> entries;
  std::size_t bad_lines = 0;
};
ParsedInFlight parse_in_flight(std::string_view text);

/// How a record was written.
enum class InFlightWrite {
  /// Replaced whole (or removed, when no entry was left).
  Replaced,
  /// Written over in place: another program holds the file open and lets it be written but
  /// not replaced or removed (a viewer, a backup or sync tool on Windows). With no entry
  /// left, the file stays, empty, for a later write to remove.
  InPlace,
};

/// Writes `entries` as the whole record at `file`, durably; the caller holds its lock. With
/// none, the file is removed. What counts is what the record says, never whether the file
/// exists: a file that cannot be replaced or removed is written over in place, so that an
/// entry taken out is never read again.
tl::expected<InFlightWrite, std::string> write_in_flight(const std::filesystem::path& file,
                                                         const std::vector<InFlightEntry>& entries);

/// Adds `bodies` (not yet begun) behind the entries of the record at `file`, under its lock,
/// durably. Fails, adding nothing, when the record cannot be locked, read whole or written.
tl::expected<void, std::string> append_in_flight(const std::filesystem::path& file,
                                                 const std::vector<std::string>& bodies);

/// Marks each message of the record at `file` that is held for another try (its turn
/// failed) as named at a sign-off, under the record's lock, durably, and gives those
/// messages in order; a record that does not exist holds none. Fails, marking nothing, when
/// the record cannot be locked, read whole or written.
tl::expected<std::vector<InFlightEntry>, std::string> name_held_at_signoff(
    const std::filesystem::path& file);

}  // namespace yav::home
