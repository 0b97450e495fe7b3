// The messages of an inner poll that are still waiting for, or in, their Claude turn, kept
// in the Psyche perch. The poll has marked them delivered in the spool, so a wrapper that
// died mid-pass would otherwise lose them: its successor runs what it finds here before it
// polls. An entry is written (durably) before the first message of its pass is handled and
// removed once its own handling ends, so each message gets at least one completed turn, and
// a second only when the wrapper died between the end of a turn and the removal of its
// entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::wrapper {

/// The record's name inside the Psyche perch.
inline constexpr std::string_view kInFlightFile = "in-flight.jsonl";
/// Where a record that could not be read whole is set aside for a person to look at.
inline constexpr std::string_view kInFlightBadFile = "in-flight.jsonl.bad";
/// A message whose handling was begun this often, each time by a wrapper that died before
/// it ended, is given up: it would otherwise bring every successor down in turn.
inline constexpr std::uint32_t kInFlightMaxStarts = 3;

/// One message of a pass.
struct InFlightEntry {
  std::uint64_t id = 0;
  /// How many wrappers began its handling.
  std::uint32_t starts = 0;
  /// The inner poll's line, as the loop hands it to its arms.
  std::string body;
  bool operator==(const InFlightEntry&) const = default;
};

/// One compact JSON object per line, in order: {"id":N,"starts":N,"body":"…"}.
std::string format_in_flight(const std::vector<InFlightEntry>& entries);

/// What a record's text holds: its readable entries in order, and how many lines (not
/// blank) were not one (not JSON, a member missing or of the wrong kind, an id repeated).
struct ParsedInFlight {
  std::vector<InFlightEntry> entries;
  std::size_t bad_lines = 0;
};
ParsedInFlight parse_in_flight(std::string_view text);

/// True when a line of the inner poll must be recorded before it is handled: every line
/// but a sign-off request (the sign-off already kept its context, and a later wrapper must
/// never end its own pair on an old one), a pulse and an orphan-check wake (they carry
/// nothing to lose).
bool needs_in_flight_record(std::string_view line);

/// The record of one wrapper. Every change rewrites the whole file durably; the wrapper
/// holds its entries in memory, being the only process that writes them.
class InFlightRecord {
 public:
  /// `file` is the record's path (empty: nothing is recorded); `log` gets one line per
  /// problem, never a message's text.
  InFlightRecord(std::filesystem::path file, std::function<void(std::string_view)> log);

  /// Takes up what an earlier wrapper left, in order, and gives the entries still to run.
  /// A record that cannot be read, or has lines that are no entry, is first set aside as
  /// `kInFlightBadFile` (replacing an older one) and what could be read is kept; entries
  /// begun `kInFlightMaxStarts` times are dropped. Each problem is logged.
  std::vector<InFlightEntry> load();

  /// Adds `bodies` in order behind the entries held and writes the record; their ids, or
  /// none (logged, nothing added) when it could not be written. With `first_begins`, the
  /// first body's handling begins right after: its start is counted in the same write.
  std::optional<std::vector<std::uint64_t>> add(const std::vector<std::string>& bodies,
                                                bool first_begins = false);
  /// Counts one more start of the entry's handling, written before the handling begins.
  void mark_started(std::uint64_t id);
  /// Removes the entry once its handling has ended; the file goes with the last one.
  void remove(std::uint64_t id);

  const std::filesystem::path& file() const { return file_; }

 private:
  bool save();

  std::filesystem::path file_;
  std::function<void(std::string_view)> log_;
  std::vector<InFlightEntry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace yav::wrapper
