/*
 * Keeps the in-flight record as one JSON object per line. format_in_flight and parse_in_flight
 * convert between entries and text, and write_in_flight stores a whole list durably.
 * append_in_flight and name_held_at_signoff are the read-change-write operations: each takes the
 * record's lock, reads the file whole through read_whole_record, changes the entries and writes
 * them back through write_in_flight. read_whole_record refuses a record with any unreadable line.
 * write_in_flight replaces or removes the file, and writes over it in place only when replacing it
 * fails as busy or removing it fails.
 */
#include "home/in_flight_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>
#include <system_error>

#include "base/atomic_write.h"
#include "base/json.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"

namespace yav::home {

namespace fs = std::filesystem;

std::string format_in_flight(const std::vector<InFlightEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    base::Json line = base::Json::object();
    line["id"] = e.id;
    line["starts"] = e.starts;
    line["body"] = e.body;
    // Optional members are written only when they differ from their defaults, so a new entry's
    // line holds just id, starts and body; parsing restores the defaults when they are absent.
    if (e.failures > 0) line["failures"] = e.failures;
    if (e.due_ms) line["due_ms"] = *e.due_ms;
    if (e.named_at_signoff) line["named_at_signoff"] = true;
    out += base::dump_compact(line);
    out += '\n';
  }
  return out;
}

ParsedInFlight parse_in_flight(std::string_view text) {
  ParsedInFlight parsed;
  std::set<std::uint64_t> ids;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line with no newline is taken whole: npos makes the prefix removal consume the rest
    // of the text.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // Blank or white-space-only lines are skipped and not counted as bad.
    if (base::trim_white_space(line).empty()) continue;
    auto json = base::parse_json(line);
    // The lookups are chained, so a null body means id, starts or body is missing. failures,
    // due_ms and named_at_signoff are looked up only once all three exist.
    const base::Json* id =
        json && json->is_object() && json->contains("id") ? &(*json)["id"] : nullptr;
    const base::Json* starts = id && json->contains("starts") ? &(*json)["starts"] : nullptr;
    const base::Json* body = starts && json->contains("body") ? &(*json)["body"] : nullptr;
    const base::Json* failures =
        body && json->contains("failures") ? &(*json)["failures"] : nullptr;
    const base::Json* due = body && json->contains("due_ms") ? &(*json)["due_ms"] : nullptr;
    const base::Json* named =
        body && json->contains("named_at_signoff") ? &(*json)["named_at_signoff"] : nullptr;
    // due_ms must be an integer that fits int64: an unsigned value such as 2^63 is refused, so the
    // later get<int64_t> cannot wrap. The id is inserted last, so only an otherwise valid line
    // claims it; a later line repeating that id is bad, and the first one wins.
    if (!body || !id->is_number_unsigned() || !body->is_string() || !base::json_as_u32(*starts) ||
        (failures && !base::json_as_u32(*failures)) ||
        (due && (!due->is_number_integer() ||
                 (due->is_number_unsigned() &&
                  due->get<std::uint64_t>() >
                      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))) ||
        (named && !named->is_boolean()) || !ids.insert(id->get<std::uint64_t>()).second) {
      ++parsed.bad_lines;
      continue;
    }
    // A missing failures becomes 0 and a missing due_ms none; named_at_signoff is true only when
    // present and true.
    parsed.entries.push_back(
        {id->get<std::uint64_t>(), *base::json_as_u32(*starts), body->get<std::string>(),
         failures ? *base::json_as_u32(*failures) : 0,
         due ? std::optional<std::int64_t>(due->get<std::int64_t>()) : std::nullopt,
         named && named->get<bool>()});
  }
  return parsed;
}

namespace {

// Writes `text` over the file where it is, for a record another program holds open: not in
// one step as a replacement is, so only where that cannot be done.
tl::expected<void, std::error_code> write_over_in_place(const fs::path& file,
                                                        std::string_view text) {
  auto fd = platform::open_file(file, {.write = true, .no_follow = true, .non_blocking = true});
  if (!fd) return tl::unexpected(fd.error());
  auto status = platform::status_of(fd->get());
  if (!status) return tl::unexpected(status.error());
  // The status is taken from the opened descriptor, so the kind checked is that of the file about
  // to be truncated.
  if (status->kind != platform::FileKind::Regular) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // Truncated to zero first, so text shorter than the old contents leaves no tail behind.
  if (auto r = platform::truncate_file(fd->get(), 0); !r) return tl::unexpected(r.error());
  if (auto r = platform::write_exactly(fd->get(), text); !r) return tl::unexpected(r.error());
  if (auto r = platform::sync_file(fd->get()); !r) return tl::unexpected(r.error());
  return platform::close_file(std::move(*fd));
}

}  // namespace

tl::expected<InFlightWrite, std::string> write_in_flight(
    const fs::path& file, const std::vector<InFlightEntry>& entries) {
  std::string failed;
  if (entries.empty()) {
    std::error_code ec;
    // remove returns false with no error when the file is already absent, which also counts as
    // replaced. An empty list for a missing record therefore succeeds without touching the disk.
    if (fs::remove(file, ec) || !ec) return InFlightWrite::Replaced;
    failed = fmt::format("cannot remove {}: {}", platform::utf8_of(file), ec.message());
  } else {
    auto r = base::durable_write_string(file, format_in_flight(entries));
    if (r) return InFlightWrite::Replaced;
    failed = fmt::format("cannot write {}", r.error().message());
    // Only a file held open is written over: a write that failed for want of room would
    // leave the record cut.
    if (r.error().code != std::errc::device_or_resource_busy) return tl::unexpected(failed);
  }
  // Where the file stays, what it says must be the entries left, or an entry taken out
  // (a message answered) would be read again and given another turn.
  if (auto r = write_over_in_place(file, format_in_flight(entries)); !r) {
    // Both failures are reported together, e.g. "cannot remove X: …; nor write it in place: …".
    return tl::unexpected(
        fmt::format("{}; nor write it in place: {}", failed, r.error().message()));
  }
  return InFlightWrite::InPlace;
}

namespace {

// The entries of the record at `file`, read whole under the lock the caller holds; none when
// it does not exist.
tl::expected<std::vector<InFlightEntry>, std::string> read_whole_record(const fs::path& file) {
  std::error_code ec;
  // symlink_status reports a link at this path as present, not missing. A status error other than
  // not found falls through to read_file, which reports it.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    return std::vector<InFlightEntry>{};
  }
  auto text = base::read_file(file, platform::Links::Refuse);
  if (!text) return tl::unexpected(text.error().message());
  auto parsed = parse_in_flight(*text);
  // What cannot be read is the wrapper's to set aside; written over, it would be lost.
  if (parsed.bad_lines > 0) {
    return tl::unexpected(
        fmt::format("{} unreadable line(s) in {}", parsed.bad_lines, platform::utf8_of(file)));
  }
  return std::move(parsed.entries);
}

}  // namespace

tl::expected<void, std::string> append_in_flight(const fs::path& file,
                                                 const std::vector<std::string>& bodies) {
  if (bodies.empty()) return {};
  // The lock lives to the end of the function, so the read and the write below are one step for
  // every other locked writer.
  auto lock = lock_record(file);
  if (!lock) return tl::unexpected(lock.error().message());
  auto read = read_whole_record(file);
  if (!read) return tl::unexpected(read.error());
  std::vector<InFlightEntry> entries = std::move(*read);
  // New ids start one above the highest present, and at 1 for an empty record: with ids 3 and 7,
  // two bodies get 8 and 9.
  std::uint64_t next = 1;
  for (const auto& e : entries) next = std::max(next, e.id + 1);
  for (const auto& body : bodies) entries.push_back({next++, 0, body});
  if (auto r = write_in_flight(file, entries); !r) return tl::unexpected(r.error());
  return {};
}

tl::expected<std::vector<InFlightEntry>, std::string> name_held_at_signoff(const fs::path& file) {
  std::error_code ec;
  // A missing record returns at once, taking no lock. If it disappears after this check, the read
  // under the lock finds none.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) {
    return std::vector<InFlightEntry>{};
  }
  auto lock = lock_record(file);
  if (!lock) return tl::unexpected(lock.error().message());
  auto entries = read_whole_record(file);
  if (!entries) return tl::unexpected(entries.error());
  std::vector<InFlightEntry> held;
  bool changed = false;
  for (auto& entry : *entries) {
    // Only entries with a failed turn are held; the others stay as they are and are not returned.
    if (entry.failures == 0) continue;
    // If every held entry was already marked, nothing is written.
    changed = changed || !entry.named_at_signoff;
    entry.named_at_signoff = true;
    // The copy is taken after marking, so each returned entry has named_at_signoff set.
    held.push_back(entry);
  }
  if (changed) {
    // The whole list is written back, not just the held entries, since write_in_flight replaces
    // the entire record.
    if (auto r = write_in_flight(file, *entries); !r) return tl::unexpected(r.error());
  }
  return held;
}

}  // namespace yav::home
