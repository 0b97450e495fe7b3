// One-shot timed reminders: the alarm file `pulses/<self_id>.json`, the time
// specs of `new-alarm`, and the firing of due alarms into the owner's spool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "hooks/time_spec.h"

namespace yav::hooks {

/// One reminder: due at `epoch` (Unix seconds), with its text.
struct AlarmEntry {
  std::int64_t epoch = 0;
  std::string message;
  bool operator==(const AlarmEntry&) const = default;
};

/// The entries of an alarm file and the file's modification time (none when the file is
/// missing or its metadata cannot be read).
struct LoadedAlarms {
  std::vector<AlarmEntry> entries;
  std::optional<std::filesystem::file_time_type> mtime;
  /// Why a file that exists is no alarm list (unreadable, not UTF-8, not a JSON array):
  /// such a file may hold alarms written by hand and is never overwritten.
  std::optional<std::string> unreadable;
};

/// The wall clock in whole Unix seconds. A clock before 1970 stops the program.
std::int64_t now_secs();

/// `<home>/pulses/<self_id>.json`; an id that is not a safe path name is refused with its
/// message.
tl::expected<std::filesystem::path, std::string> alarm_file_path(std::string_view self_id);

/// The reminder text of `new-alarm`: the message words joined by blanks when they hold
/// more than white space; else the message file; else `input` (standard input). Line ends
/// are trimmed from the file and the input text. Errors are the "NEW-ALARM-INVALID: …" texts.
tl::expected<std::string, std::string> resolve_body(
    const std::vector<std::string>& words, const std::optional<std::filesystem::path>& message_file,
    std::istream& input);

/// True when `text` looks like a slash command that an MSYS / Git Bash shell rewrote into a
/// Windows path.
bool is_msys_mangled(std::string_view text);

/// The entries of an alarm file's text: elements that are not an object with an integer
/// "epoch" and a string "message" are skipped. Text that is not one JSON array gives none.
std::vector<AlarmEntry> parse_alarm_entries(std::string_view text);

/// The alarm file's text: "[]" for no entries, else a two-space indented array of
/// {"epoch", "message"} objects, with no line break at the end.
std::string render_alarm_entries(const std::vector<AlarmEntry>& entries);

/// Reads an alarm file. A missing file gives no entries and no time; an unreadable or
/// malformed one gives no entries with its time, and says why in `unreadable`.
LoadedAlarms load_with_mtime(const std::filesystem::path& path);

/// Replaces the alarm file with `entries` (atomic replacement, then a flush to disk). The
/// directory is not created. Failures leave the previous file and are not reported.
void write_back(const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

/// The smallest epoch strictly after now; none when every entry is due (or there is none).
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

/// The message a fired alarm stores:
/// "TIMED PULSE (target={target}; fired={fired}): {message}".
std::string timed_pulse_text(const AlarmEntry& entry, std::int64_t fired_at);

/// What a firing pass left.
struct FireOutcome {
  /// Entries not yet due, and due entries whose message could not be stored (they are
  /// retried on the next pass), in list order.
  std::vector<AlarmEntry> remaining;
  /// Entries whose message was stored.
  std::size_t fired = 0;
};

/// Stores every due entry as a timed-pulse message from `target` to itself in the spool
/// of `target`'s perch. A failed store is reported on standard error and keeps the entry.
FireOutcome fire_expired_inline(std::string_view target, const std::vector<AlarmEntry>& entries);

/// The listener's firing step. With no due entry in `cache` it does nothing. Otherwise,
/// holding the alarm file's lock, it re-reads the file, fires the due entries of the file
/// and the cache together (an entry present in both fires once), and writes the rest back,
/// so alarms that another process added meanwhile are kept. `cache` becomes what remains.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const std::filesystem::path& alarm_file);

/// Appends one entry to the alarm file under its lock (re-reading the file first). The
/// pulses directory must exist. The error names the file and the reason.
tl::expected<void, std::string> append_alarm(const std::filesystem::path& alarm_file,
                                             const AlarmEntry& entry);

}  // namespace yav::hooks
