/*
 * Keeps one-shot reminders in a JSON array file per Self and fires due ones into the owner's
 * spool. `new-alarm` builds its text with `resolve_body` and `is_msys_mangled`, then
 * `append_alarm` takes the file's lock, re-reads it and rewrites it with the entry added. The
 * listener keeps a cache of entries and calls `drain_due_into_cache`, which, only when something
 * is due, takes the same lock, merges file and cache, fires through `fire_expired_inline` and
 * writes back what remains. A file that exists but is not a readable alarm array is never
 * rewritten by either path.
 */
#include "hooks/alarms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "base/atomic_write.h"
#include "base/debug_text.h"
#include "base/json.h"
#include "base/perch_id.h"
#include "base/print.h"
#include "base/stop.h"
#include "base/stream_read.h"
#include "base/time_text.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "hooks/time_spec.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/local_time.h"
#include "platform/utf8_path.h"
#include "transport/perch_dir.h"
#include "transport/spool.h"
#include "transport/wire_frame.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

// An alarm fires as one message: a body that could never travel is refused when it is set.
constexpr std::size_t kMaxAlarmBody = transport::kMaxFramePayload;
// A NUL would reach the listener's reader raw inside the alarm's EVENT line.
constexpr std::string_view kNulRefusal = "NEW-ALARM-INVALID: message contains a NUL byte";

// When the read stopped before the stream ended, the counted size is only a lower bound, hence
// "more than".
std::string too_large(const base::StreamRead& read) {
  return fmt::format("NEW-ALARM-INVALID: message too large: {}{} bytes (the limit is {} bytes)",
                     read.ended ? "" : "more than ", read.size_without_line_ends(), kMaxAlarmBody);
}

// Epochs outside kMinEpoch..kMaxEpoch are shown as bare Unix seconds; only epochs inside that
// range reach the local-time formatter.
std::string local_text(std::int64_t epoch) {
  if (epoch < kMinEpoch || epoch > kMaxEpoch) return std::to_string(epoch);
  return base::format_local_offset_of(epoch);
}

// Due means at or before `now`, the same test `fire_expired_inline` applies, so a cache this finds
// due always fires at least one entry unless its store fails.
bool has_due(const std::vector<AlarmEntry>& entries, std::int64_t now) {
  for (const auto& e : entries) {
    if (e.epoch <= now) return true;
  }
  return false;
}

// The file's entries followed by the cache's entries the file does not hold; an entry in
// both counts once (duplicates are matched one to one, so two equal alarms stay two).
std::vector<AlarmEntry> merge_entries(std::vector<AlarmEntry> file,
                                      const std::vector<AlarmEntry>& cache) {
  // Example: file [A, B] and cache [B, B, C]. The first B matches the file's B, the second finds
  // no unmatched twin and joins `extra`, as does C, giving [A, B, B, C].
  std::vector<bool> matched(file.size(), false);
  std::vector<AlarmEntry> extra;
  for (const auto& c : cache) {
    bool found = false;
    for (std::size_t i = 0; i < file.size(); ++i) {
      if (!matched[i] && file[i] == c) {
        matched[i] = true;
        found = true;
        break;
      }
    }
    if (!found) extra.push_back(c);
  }
  file.insert(file.end(), std::make_move_iterator(extra.begin()),
              std::make_move_iterator(extra.end()));
  return file;
}

// Only the atomic write's failure is returned; the flush to disk is attempted but its result is
// ignored.
tl::expected<void, std::string> write_alarm_file(const fs::path& path,
                                                 const std::vector<AlarmEntry>& entries) {
  auto written = base::atomic_write_string(path, render_alarm_entries(entries));
  if (!written) return tl::make_unexpected(written.error().message());
  // Best effort: push the new file to disk.
  if (auto fd = platform::open_file(path, {.read = true})) (void)platform::sync_file(fd->get());
  return {};
}

}  // namespace

// Every epoch comparison in this file uses this value, so a clock before 1970 stops the program
// rather than letting negative times make every alarm look pending.
std::int64_t now_secs() {
  std::int64_t now = platform::unix_now();
  if (now < 0) base::stop("System clock before UNIX epoch", "the wall clock reads before 1970");
  return now;
}

// The id becomes a file name, so anything `check_path_name` refuses never forms a path.
tl::expected<fs::path, std::string> alarm_file_path(std::string_view self_id) {
  if (auto ok = base::check_path_name(self_id); !ok) {
    return tl::make_unexpected(ok.error().message());
  }
  return home::pulse_dir() / platform::path_from_utf8(fmt::format("{}.json", self_id));
}

tl::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                    const std::optional<fs::path>& message_file,
                                                    std::istream& input) {
  // Words are joined by single blanks, so {"call", "home"} gives "call home"; words holding only
  // white space fall through to the message file or standard input.
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  if (!base::trim_white_space(joined).empty()) return joined;

  if (message_file) {
    std::string shown = platform::utf8_of(*message_file);
    std::ifstream file(*message_file, std::ios::binary);
    std::error_code ec;
    // A directory can open as a stream yet holds no text, so it is refused with EISDIR's message
    // rather than the stream's errno.
    if (!file || fs::is_directory(*message_file, ec)) {
      std::string reason =
          fs::is_directory(*message_file, ec) ? std::strerror(EISDIR) : std::strerror(errno);
      return tl::make_unexpected(
          fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}", shown, reason));
    }
    // At most kMaxAlarmBody bytes are kept, the limit one message frame can carry.
    auto read = base::read_stream(file, kMaxAlarmBody, base::kGiveUpReading);
    if (file.bad()) {
      return tl::make_unexpected(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}",
                                             shown, std::strerror(EIO)));
    }
    // No text here means the content passed the limit, which `too_large` reports with the counted
    // size.
    auto text = read.without_line_ends();
    if (!text) return tl::make_unexpected(too_large(read));
    if (!base::is_valid_utf8(*text)) {
      return tl::make_unexpected(fmt::format(
          "NEW-ALARM-INVALID: cannot read message file {}: stream did not contain valid UTF-8",
          shown));
    }
    if (text->empty()) {
      return tl::make_unexpected(fmt::format("NEW-ALARM-INVALID: message file {} is empty", shown));
    }
    // The NUL test comes after the UTF-8 and emptiness checks, so a file holding only a NUL is
    // refused as containing a NUL, not as empty.
    if (text->find('\0') != std::string::npos) return tl::make_unexpected(std::string(kNulRefusal));
    return std::move(*text);
  }

  // Standard input gets the same checks as the message file, with its own error texts.
  auto read = base::read_stream(input, kMaxAlarmBody, base::kGiveUpReading);
  if (input.bad()) {
    return tl::make_unexpected(
        fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", std::strerror(EIO)));
  }
  auto text = read.without_line_ends();
  if (!text) return tl::make_unexpected(too_large(read));
  if (!base::is_valid_utf8(*text)) {
    return tl::make_unexpected(
        "NEW-ALARM-INVALID: stdin read failed: stream did not contain valid UTF-8");
  }
  if (text->empty()) {
    return tl::make_unexpected(
        "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or "
        "pipe on stdin.");
  }
  if (text->find('\0') != std::string::npos) return tl::make_unexpected(std::string(kNulRefusal));
  return std::move(*text);
}

// Example: "C:/Program Files/Git/usr/bin" and "/c/Users" are both caught; the lower-cased needles
// are searched only after a drive prefix, while the Unix-style prefixes below match any trimmed
// text, case-sensitively.
bool is_msys_mangled(std::string_view text) {
  std::string_view t = base::trim_white_space(text);
  if (t.size() < 3) return false;
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (is_letter(t[0]) && t[1] == ':' && t[2] == '/') {
    std::string_view rest = t.substr(3);
    if (rest.starts_with("Program Files/Git/")) return true;
    std::string lower(rest);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view needle : {"gsd-", "/qvl:", "/claude"}) {
      if (lower.find(needle) != std::string::npos) return true;
    }
  }
  for (std::string_view prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<AlarmEntry> parse_alarm_entries(std::string_view text) {
  std::vector<AlarmEntry> entries;
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_array()) return entries;
  for (const auto& element : *parsed) {
    if (!element.is_object()) continue;
    auto epoch = element.find("epoch");
    auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) continue;
    // Integers only: no fraction or exponent, nothing above INT64_MAX.
    if (epoch->is_number_integer() && !epoch->is_number_unsigned()) {
      entries.push_back({epoch->get<std::int64_t>(), message->get<std::string>()});
    } else if (epoch->is_number_unsigned() &&
               epoch->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      entries.push_back(
          {static_cast<std::int64_t>(epoch->get<std::uint64_t>()), message->get<std::string>()});
    }
  }
  return entries;
}

std::string render_alarm_entries(const std::vector<AlarmEntry>& entries) {
  // An empty list is written exactly as "[]", which `parse_alarm_entries` reads back as no
  // entries.
  if (entries.empty()) return "[]";
  base::Json array = base::Json::array();
  for (const auto& e : entries) {
    base::Json object = base::Json::object();
    object["epoch"] = e.epoch;
    object["message"] = e.message;
    array.push_back(std::move(object));
  }
  return base::dump_pretty(array);
}

// A missing file or failed status gives no entries, no time and no `unreadable`, so callers treat
// it as an empty list and the first append creates the file.
LoadedAlarms load_with_mtime(const fs::path& path) {
  LoadedAlarms loaded;
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return loaded;
  auto mtime = fs::last_write_time(path, ec);
  if (!ec) loaded.mtime = mtime;
  auto text = base::read_file(path);
  if (!text) {
    loaded.unreadable = text.error().message();
  } else if (!base::is_valid_utf8(*text)) {
    loaded.unreadable = fmt::format("{}: not valid UTF-8", platform::utf8_of(path));
  } else if (auto json = base::parse_json(*text); !json || !json->is_array()) {
    loaded.unreadable = fmt::format("{}: not a JSON array of alarms ({})", platform::utf8_of(path),
                                    json ? "another kind of value" : json.error().message);
  } else {
    loaded.entries = parse_alarm_entries(*text);
  }
  return loaded;
}

// Callers that need the failure use `append_alarm`; here it is dropped and the old file stays.
void write_back(const fs::path& path, const std::vector<AlarmEntry>& entries) {
  (void)write_alarm_file(path, entries);
}

// Example: now 100 and epochs 90, 150, 120 give 120; an entry exactly at 100 counts as due and is
// not returned.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
  const std::int64_t now = now_secs();
  std::optional<std::int64_t> next;
  for (const auto& e : entries) {
    if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
  }
  return next;
}

std::string timed_pulse_text(const AlarmEntry& entry, std::int64_t fired_at) {
  return fmt::format("TIMED PULSE (target={}; fired={}): {}", local_text(entry.epoch),
                     local_text(fired_at), entry.message);
}

// `now` is read once to decide which entries are due, while each fired message takes a fresh
// reading of the clock for its "fired" stamp.
FireOutcome fire_expired_inline(std::string_view target, const std::vector<AlarmEntry>& entries) {
  FireOutcome outcome;
  const std::int64_t now = now_secs();
  for (const auto& entry : entries) {
    if (entry.epoch > now) {
      outcome.remaining.push_back(entry);
      continue;
    }
    const std::string body = timed_pulse_text(entry, now_secs());
    if (base::trace_enabled()) {
      base::trace_line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch,
                                   local_text(entry.epoch), entry.message));
    }
    bool stored = false;
    try {
      auto perch = transport::perch_dir_for(target);
      if (!perch) {
        base::print(stderr, "[FIRE-ERROR] spool write failed for {}: {}\n", target,
                    perch.error().message());
      } else if (auto written = transport::spool_message_at(*perch, target, body); !written) {
        base::print(stderr, "[FIRE-ERROR] spool write failed for {}: {}\n", target,
                    written.error().text());
      } else {
        stored = true;
      }
    } catch (const std::exception&) {
      base::print(stderr, "[FIRE-PANIC] {}: {}\n", target, "Any { .. }");
    }
    // Flushed per entry so each failure report reaches standard error before the next store is
    // attempted.
    std::fflush(stderr);
    if (stored) {
      if (base::trace_enabled()) base::trace_line(fmt::format("[FIRE] spooled to {}", target));
      ++outcome.fired;
    } else {
      // Kept for the next pass: a reminder is dropped only once its message is stored.
      outcome.remaining.push_back(entry);
    }
  }
  return outcome;
}

// Both early returns come before the lock, so a pass with nothing due never touches the alarm
// file.
void drain_due_into_cache(std::vector<AlarmEntry>& cache, std::string_view target,
                          const fs::path& alarm_file) {
  const bool trace = base::trace_enabled();
  if (trace) base::trace_line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
  if (cache.empty()) {
    if (trace) base::trace_line("[DRAIN-DEBUG] cache empty, returning early");
    return;
  }
  const std::int64_t now = now_secs();
  if (trace) {
    std::string pairs;
    for (const auto& e : cache) {
      if (!pairs.empty()) pairs += ", ";
      pairs += fmt::format("({}, {})", e.epoch, base::debug_quoted(e.message));
    }
    base::trace_line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: [{}]", now, pairs));
  }
  if (!has_due(cache, now)) {
    if (trace) base::trace_line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
    return;
  }
  // The file is re-read under its lock so that alarms another process added since the
  // cache was loaded survive the rewrite, and so two writers never interleave.
  auto lock = home::lock_record(alarm_file);
  if (!lock) {
    // Another writer holds the file too long; the due alarms fire on a later pass.
    base::print(stderr, "[FIRE-ERROR] alarm file busy for {}: {}\n", target,
                lock.error().message());
    return;
  }
  // The lock is held from here until return, covering the read, the firing and the rewrite.
  auto on_disk = load_with_mtime(alarm_file);
  if (on_disk.unreadable) {
    // Firing without rewriting would fire the same alarms on every pass; rewriting would
    // destroy what the file holds. Both wait until the file is mended.
    base::print(stderr, "[FIRE-ERROR] alarm file of {} cannot be read, left as it is: {}\n", target,
                *on_disk.unreadable);
    return;
  }
  // The file's entries come first, so they keep their order and cache-only entries follow them.
  auto merged = merge_entries(std::move(on_disk.entries), cache);
  auto outcome = fire_expired_inline(target, merged);
  if (trace) {
    base::trace_line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", outcome.fired,
                                 outcome.remaining.size()));
  }
  // With nothing fired the file is left as it is; the cache still takes the merged remainder, so
  // it now also holds alarms that others added to the file.
  if (outcome.fired > 0) write_back(alarm_file, outcome.remaining);
  cache = std::move(outcome.remaining);
}

// Reading under the lock keeps two concurrent appends from each rewriting the file without the
// other's entry.
tl::expected<void, std::string> append_alarm(const fs::path& alarm_file, const AlarmEntry& entry) {
  auto lock = home::lock_record(alarm_file);
  if (!lock) return tl::make_unexpected(lock.error().message());
  auto loaded = load_with_mtime(alarm_file);
  if (loaded.unreadable) {
    return tl::make_unexpected(fmt::format(
        "the alarm file exists but cannot be read, so it is left as it is (mend or remove it): {}",
        *loaded.unreadable));
  }
  loaded.entries.push_back(entry);
  // Unlike `write_back`, a failed write is reported, so `new-alarm` never announces an alarm that
  // was not stored.
  return write_alarm_file(alarm_file, loaded.entries);
}

}  // namespace yav::hooks
