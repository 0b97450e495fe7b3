/*
 * Keeps one wrapper's view of the in-flight record. Each change takes the record's file lock,
 * rereads the file through `read`, edits `entries_` and rewrites the whole file with
 * `home::write_in_flight`. `read` sets a bad file aside and raises `next_id_` above every id it
 * sees. `load` is the start-up step that drops entries begun too often; `add`, `mark_started`,
 * `mark_failed` and `remove` follow each message.
 */
#include "wrapper/in_flight.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/atomic_write.h"
#include "home/file_lock.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/orphan_wake.h"
#include "wrapper/poll_output.h"

namespace yav::wrapper {

namespace fs = std::filesystem;

// Any line that is none of these three kinds is recorded.
bool needs_in_flight_record(std::string_view line) {
  return !is_init_signoff_envelope(line) && !is_pulse_trigger(line) && !is_orphan_check_wake(line);
}

InFlightRecord::InFlightRecord(fs::path file, std::function<void(std::string_view)> log)
    : file_(std::move(file)), log_(std::move(log)) {}

bool InFlightRecord::read() {
  entries_.clear();
  std::error_code ec;
  const auto status = fs::symlink_status(file_, ec);
  // A missing file, or one whose status cannot be read, counts as an empty record read whole.
  if (ec || status.type() == fs::file_type::not_found) return true;
  auto text = base::read_file(file_, platform::Links::Refuse);
  ParsedInFlight parsed;
  if (text) parsed = parse_in_flight(*text);
  if (!text || parsed.bad_lines > 0) {
    // Kept for a person to look at, never read again: a record that cannot be read must
    // not stop every later start the same way.
    const fs::path aside = file_.parent_path() / kInFlightBadFile;
    // An older set-aside copy is removed first so the rename can take its place. If the rename
    // still fails, the record is deleted, so the bad file is not read again.
    fs::remove(aside, ec);
    fs::rename(file_, aside, ec);
    if (ec) fs::remove(file_, ec);
    log_(fmt::format(
        "[IN-FLIGHT] {} {}; set aside as {}{}",
        text ? fmt::format("{} unreadable line(s) in", parsed.bad_lines) : "cannot read",
        platform::utf8_of(file_), platform::utf8_of(aside),
        text ? "" : fmt::format(" ({})", text.error().code.message())));
  }
  entries_ = std::move(parsed.entries);
  // Example: ids 4 and 9 raise `next_id_` to 10. It never goes down, so new ids follow every id
  // ever read.
  for (const auto& entry : entries_) next_id_ = std::max(next_id_, entry.id + 1);
  // An empty record was left where the file could not be removed: it goes once it can.
  if (text && parsed.bad_lines == 0 && entries_.empty()) fs::remove(file_, ec);
  return text && parsed.bad_lines == 0;
}

std::vector<InFlightEntry> InFlightRecord::load(std::vector<InFlightEntry>* given_up) {
  entries_.clear();
  if (file_.empty()) return {};
  auto lock = home::lock_record(file_);
  if (!lock) {
    log_(fmt::format("[IN-FLIGHT] cannot lock {}: {}", platform::utf8_of(file_), lock.error().message()));
    return {};
  }
  const bool whole = read();
  const std::size_t read_count = entries_.size();
  // With `kInFlightMaxStarts` at 3, an entry begun 3 times is dropped and one begun 2 times stays.
  std::erase_if(entries_, [&](const InFlightEntry& entry) {
    if (entry.starts < kInFlightMaxStarts) return false;
    log_(fmt::format(
        "[IN-FLIGHT] giving up message id={} (body_len={}): begun {} times by wrappers that "
        "died",
        entry.id, entry.body.size(), entry.starts));
    if (given_up) given_up->push_back(entry);
    return true;
  });
  // The file is rewritten only when something was dropped or the read was not whole; in that case
  // it is rebuilt from what could be read.
  if (entries_.size() != read_count || !whole) (void)save();
  return entries_;
}

std::vector<InFlightEntry> InFlightRecord::entries() {
  if (file_.empty()) return {};
  auto lock = home::lock_record(file_);
  if (!lock) {
    log_(fmt::format("[IN-FLIGHT] cannot lock {}: {}", platform::utf8_of(file_), lock.error().message()));
    return {};
  }
  // A record not read whole is written back at once from its readable entries.
  if (!read()) (void)save();
  return entries_;
}

std::optional<std::vector<std::uint64_t>> InFlightRecord::add(
    const std::vector<std::string>& bodies, bool first_begins) {
  if (bodies.empty()) return std::vector<std::uint64_t>{};
  if (file_.empty()) return std::nullopt;
  auto lock = home::lock_record(file_);
  if (!lock) {
    log_(fmt::format("[IN-FLIGHT] cannot write {}: {}", platform::utf8_of(file_), lock.error().message()));
    return std::nullopt;
  }
  (void)read();
  std::vector<std::uint64_t> ids;
  for (const auto& body : bodies) {
    // Only the first body can have its start counted here; every other body starts at zero.
    const std::uint32_t starts = first_begins && ids.empty() ? 1 : 0;
    ids.push_back(next_id_);
    entries_.push_back({next_id_++, starts, body});
  }
  if (!save()) return std::nullopt;
  return ids;
}

void InFlightRecord::mark_started(std::uint64_t id) {
  if (file_.empty()) return;
  auto lock = home::lock_record(file_);
  // Without the lock the start goes uncounted, and an id missing from the record changes nothing.
  if (!lock) return;
  (void)read();
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const InFlightEntry& e) { return e.id == id; });
  if (it == entries_.end()) return;
  ++it->starts;
  (void)save();
}

std::optional<std::uint32_t> InFlightRecord::mark_failed(
    std::uint64_t id, const std::function<std::int64_t(std::uint32_t)>& due_ms) {
  if (file_.empty()) return std::nullopt;
  auto lock = home::lock_record(file_);
  if (!lock) return std::nullopt;
  (void)read();
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const InFlightEntry& e) { return e.id == id; });
  if (it == entries_.end()) return std::nullopt;
  // The start is taken back because the turn failed without the wrapper dying; a count already at
  // zero stays there.
  if (it->starts > 0) --it->starts;
  // A count a record claims at its largest stays there rather than wrap to "never failed".
  if (it->failures < std::numeric_limits<std::uint32_t>::max()) ++it->failures;
  const std::uint32_t failures = it->failures;
  // `due_ms` receives the new count, so a first failure calls it with 1.
  it->due_ms = due_ms(failures);
  if (!save()) return std::nullopt;
  return failures;
}

void InFlightRecord::remove(std::uint64_t id) {
  if (file_.empty()) return;
  auto lock = home::lock_record(file_);
  if (!lock) return;
  (void)read();
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const InFlightEntry& e) { return e.id == id; });
  if (entries_.size() != before) (void)save();
}

bool InFlightRecord::save() {
  auto written = home::write_in_flight(file_, entries_);
  if (!written) {
    log_(fmt::format("[IN-FLIGHT] {}", written.error()));
    return false;
  }
  // InPlace means the file was written in place because another program holds it open; this object
  // logs that only once.
  if (*written == home::InFlightWrite::InPlace && !told_held_) {
    told_held_ = true;
    log_(
        fmt::format("[IN-FLIGHT] {} is held open by another program: written in place, and "
                    "removed once it is let go",
                    platform::utf8_of(file_)));
  }
  return true;
}

}  // namespace yav::wrapper
