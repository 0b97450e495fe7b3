// The messages of an inner poll that are still waiting for, or in, their Claude turn, kept
// in the Psyche perch. The poll writes each one there (durably) before it prints it, and
// marks the spool row delivered or answers the sender only after that, so a wrapper that
// died anywhere in a pass leaves them to its successor, which runs what it finds here before
// it polls. An entry is removed once its own handling ends, so each message gets at least
// one completed turn, and a second only when the wrapper died between the end of a turn and
// the removal of its entry (or the poll between its record and its print). A message whose
// turn failed stays, counted, until a later turn answers it or the wrapper gives it up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "home/in_flight_file.h"

namespace yav::wrapper {

using home::format_in_flight;
using home::InFlightEntry;
using home::kInFlightBadFile;
using home::kInFlightFile;
using home::parse_in_flight;
using home::ParsedInFlight;

/// A message whose handling was begun this often, each time by a wrapper that died before
/// it ended, is given up: it would otherwise bring every successor down in turn.
inline constexpr std::uint32_t kInFlightMaxStarts = 3;

/// True when a line of the inner poll must be recorded before it is handled: every line
/// but a sign-off request (the sign-off already kept its context, and a later wrapper must
/// never end its own pair on an old one), a pulse and an orphan-check wake (they carry
/// nothing to lose).
bool needs_in_flight_record(std::string_view line);

/// The record as one wrapper sees it. Every change takes the record's lock, reads it again
/// (an inner poll may have added to it) and rewrites the whole file durably.
class InFlightRecord {
 public:
  /// `file` is the record's path (empty: nothing is recorded); `log` gets one line per
  /// problem, never a message's text.
  InFlightRecord(std::filesystem::path file, std::function<void(std::string_view)> log);

  /// Takes up what an earlier wrapper left, in order, and gives the entries still to run.
  /// A record that cannot be read, or has lines that are no entry, is first set aside as
  /// `kInFlightBadFile` (replacing an older one) and what could be read is kept; entries
  /// begun `kInFlightMaxStarts` times are dropped, and added to `given_up` when given. Each
  /// problem is logged.
  std::vector<InFlightEntry> load(std::vector<InFlightEntry>* given_up = nullptr);

  /// The entries the record holds now, in order (after an inner poll: what it added).
  std::vector<InFlightEntry> entries();
  /// Adds `bodies` in order behind the entries held and writes the record; their ids, or
  /// none (logged, nothing added) when it could not be written. With `first_begins`, the
  /// first body's handling begins right after: its start is counted in the same write.
  std::optional<std::vector<std::uint64_t>> add(const std::vector<std::string>& bodies,
                                                bool first_begins = false);
  /// Counts one more start of the entry's handling, written before the handling begins.
  void mark_started(std::uint64_t id);
  /// The entry's handling ended in a failed turn: it is held for another, its start no
  /// longer counted (no wrapper died in it), its failure counted and its next turn due at
  /// `due_ms(failures)` (Unix milliseconds). Its failures now, or none when the entry is gone
  /// or the record could not be written.
  std::optional<std::uint32_t> mark_failed(
      std::uint64_t id, const std::function<std::int64_t(std::uint32_t)>& due_ms);
  /// Removes the entry once its handling has ended; the file goes with the last one (or,
  /// while another program holds it, is emptied and removed at a later look).
  void remove(std::uint64_t id);

  const std::filesystem::path& file() const { return file_; }

 private:
  /// Reads the record under the lock the caller holds: false when it cannot be read (then
  /// it was set aside, as what could be read was kept).
  bool read();
  bool save();

  std::filesystem::path file_;
  std::function<void(std::string_view)> log_;
  std::vector<InFlightEntry> entries_;
  std::uint64_t next_id_ = 1;
  /// Whether the log has said that the file is held open by another program.
  bool told_held_ = false;
};

}  // namespace yav::wrapper
