#include "hooks/perch_lookup.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>
#include <system_error>

#include "base/atomic_write.h"
#include "base/parent_process.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "home/perches_stamp.h"
#include "home/text_file.h"
#include "platform/file_clock.h"

namespace yav::hooks {

namespace fs = std::filesystem;
using base::PerchState;

namespace {

// The cache keeps the newest entries only; a miss just costs a scan.
constexpr std::size_t kCacheEntries = 64;

// The entry lines of a cache file ("<key>\t<value>"), newest last. Split by hand: a string
// stream would build the locale on every hook's start.
std::vector<std::string_view> cache_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.find('\t') != std::string_view::npos) lines.push_back(line);
  }
  return lines;
}

// Puts `line` in the cache file `file` as its newest entry, in place of the entry that starts
// with `key`, keeping the newest entries only.
void put_cache_line(const fs::path& file, std::string_view key, std::string line) {
  std::vector<std::string> kept;
  const auto text = home::read_utf8_file(file);
  for (auto old : cache_lines(text ? std::string_view(*text) : std::string_view())) {
    if (!old.starts_with(key)) kept.emplace_back(old);
  }
  kept.push_back(std::move(line));
  if (kept.size() > kCacheEntries) {
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(kCacheEntries));
  }
  std::string out;
  for (const auto& entry : kept) out += entry + '\n';
  (void)base::atomic_write_string(file, out);
}

fs::path cache_path() {
  return home::yavery_dir() / ".session-cache";
}

// Sessions that own no perch: lines "<session id>\t<Claude Code pid>\t<perches stamp>\t<when
// noted, Unix ms>". Kept out of the yavery folder, whose time is part of the stamp: writing
// the note there would change what it notes.
fs::path no_perch_path() {
  return home::status_dir() / ".session-no-perch";
}

// How long a note answers without a scan. The stamp misses a writer that changes a record
// inside a perch folder without a bump (an older yav, or one killed between its write and its
// bump); the note's lifetime bounds how long such a perch, and the messages waiting for it,
// stay hidden. A hook before every tool call still scans at most once in this time.
constexpr std::chrono::milliseconds kNoteLifetime = std::chrono::seconds(5);

// What the perches stand as, taken before a scan: the nonce of `.perches-changed`, which
// every writer of a record or a `ready` entry bumps after its write, and, for a writer that
// does not (an older yav), the identity of the yavery folder, whose time a new top-level perch
// folder changes (what such a writer does inside a perch folder waits for the next bump, or
// the note's end; no perch folder is looked at). None while that folder changed too recently
// for its time to tell a later change apart. Removals need no bump: a perch or `ready` entry
// gone never makes a session own one.
std::optional<std::string> perches_stamp(const platform::FileClock& clock) {
  const auto nonce = home::read_perches_stamp();
  if (!nonce) {
    // Made once here, so that a home no writer has bumped yet is not scanned on every call;
    // writing it changed the folder, so this look is not noted.
    (void)home::bump_perches_stamp();
    return std::nullopt;
  }
  const auto yavery = clock.identity(home::yavery_dir());
  if (!yavery.exists || !clock.settled(yavery)) return std::nullopt;
  return fmt::format("{:016x}-{:x}-{:x}-{:x}", *nonce, yavery.device, yavery.file,
                     static_cast<std::uint64_t>(yavery.mtime_ns));
}

std::string no_perch_key(std::string_view session_id, std::optional<std::uint32_t> claude_pid) {
  return fmt::format("{}\t{}\t", session_id, claude_pid ? std::to_string(*claude_pid) : "-");
}

std::int64_t unix_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// True when the session was found to own no perch while the perches stood as `stamp` says,
// less than the note's lifetime ago. A note from the future (the clock was set back) is not
// believed.
bool known_without_perch(const std::string& key, const std::string& stamp,
                         const platform::FileClock& clock) {
  auto text = home::read_utf8_file(no_perch_path());
  if (!text) return false;
  const std::string prefix = key + stamp + '\t';
  for (auto line : cache_lines(*text)) {
    if (!line.starts_with(prefix)) continue;
    const std::string_view digits = line.substr(prefix.size());
    std::int64_t noted = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), noted);
    if (ec != std::errc() || end != digits.data() + digits.size()) return false;
    const std::int64_t age = unix_ms(clock.now()) - noted;
    return age >= 0 && age < kNoteLifetime.count();
  }
  return false;
}

// Notes that the session owns no perch at `stamp`, now.
void remember_without_perch(const std::string& key, const std::string& stamp,
                            const platform::FileClock& clock) {
  put_cache_line(no_perch_path(), key, fmt::format("{}{}\t{}", key, stamp, unix_ms(clock.now())));
}

bool is_worker(const fs::path& dir, std::string_view id, const base::InfoJson& info) {
  return info.state == PerchState::Working || home::is_worker_perch(id) ||
         home::is_worker_perch_path(dir);
}

bool is_own_perch(const SelfPerch& p) {
  return is_session_perch_state(p.info.state) && !is_worker(p.dir, p.id, p.info);
}

// Lines "<session id>\t<perch id>", newest last.
std::vector<std::pair<std::string, std::string>> read_cache() {
  std::vector<std::pair<std::string, std::string>> entries;
  auto text = home::read_utf8_file(cache_path());
  if (!text) return entries;
  for (auto line : cache_lines(*text)) {
    const auto tab = line.find('\t');
    entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return entries;
}

void remember(std::string_view session_id, std::string_view perch_id) {
  if (session_id.find_first_of("\t\n") != std::string_view::npos) return;
  put_cache_line(cache_path(), fmt::format("{}\t", session_id),
                 fmt::format("{}\t{}", session_id, perch_id));
}

// The cached perch, when the entry still names a flat Self perch that holds the session.
std::optional<SelfPerch> from_cache(std::string_view session_id) {
  for (const auto& [s, perch_id] : read_cache()) {
    if (s != session_id) continue;
    auto dir = home::perch_dir(perch_id);
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(home::ready_file_at(*dir), ec)) return std::nullopt;
    auto info = base::read_info_file(home::info_file_at(*dir));
    if (!info || info->yav_id != perch_id || info->session_id != session_id) return std::nullopt;
    SelfPerch p{perch_id, std::move(*info), *dir};
    if (!is_own_perch(p)) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

// False only when `text` cannot hold `value` as a JSON text or number: the value's bytes are
// nowhere in it, and it has no escape that could spell them otherwise. A record that is
// never written with escapes is then left unparsed, which is most of the cost of a scan.
bool may_hold(std::string_view text, std::string_view value) {
  return text.find(value) != std::string_view::npos || text.find('\\') != std::string_view::npos;
}

// The Self perches (as `list_self_perches`) whose record text `may_match` keeps; the others
// are not parsed. A perch without its `ready` entry is not even read.
std::vector<SelfPerch> self_perches_if(const std::function<bool(std::string_view)>& may_match) {
  std::vector<SelfPerch> out;
  auto ready = [](const fs::path& dir) {
    std::error_code ec;
    return fs::exists(home::ready_file_at(dir), ec);
  };
  for (auto& entry : home::enumerate_perches_if(ready, may_match)) {
    const PerchState s = entry.info.state;
    if (s == PerchState::Psyche || s == PerchState::Spine || s == PerchState::Touch) continue;
    std::string id = entry.info.yav_id;
    out.push_back({std::move(id), std::move(entry.info), std::move(entry.dir)});
  }
  return out;
}

}  // namespace

bool is_session_perch_state(PerchState state) {
  return state == PerchState::Listener || state == PerchState::Capsule || state == PerchState::Live;
}

std::vector<SelfPerch> list_self_perches() {
  return self_perches_if([](std::string_view) { return true; });
}

std::optional<SelfPerch> find_perch_by_parent_pid(std::optional<std::uint32_t> claude_pid) {
  if (!claude_pid) return std::nullopt;
  const std::string digits = std::to_string(*claude_pid);
  for (auto& p : self_perches_if([&](std::string_view text) { return may_hold(text, digits); })) {
    if (p.info.parent_pid == claude_pid && is_own_perch(p)) return std::move(p);
  }
  return std::nullopt;
}

std::optional<SelfPerch> find_perch_by_parent_pid() {
  return find_perch_by_parent_pid(base::get_parent_pid());
}

std::optional<SelfPerch> find_perch_by_session(std::string_view session_id,
                                               const platform::FileClock& clock) {
  if (session_id.empty()) return find_perch_by_parent_pid();
  if (auto cached = from_cache(session_id)) return cached;
  // One scan serves both the search by session and the one by the Claude Code process.
  const auto claude_pid = base::get_parent_pid();
  // A session known to own no perch skips the scan while the perches stand as they did.
  const bool plain_id = session_id.find_first_of("\t\n") == std::string_view::npos;
  const std::string no_perch = no_perch_key(session_id, claude_pid);
  const auto stamp = plain_id ? perches_stamp(clock) : std::nullopt;
  if (stamp && known_without_perch(no_perch, *stamp, clock)) return std::nullopt;
  const std::string digits = claude_pid ? std::to_string(*claude_pid) : std::string();
  auto perches = self_perches_if([&](std::string_view text) {
    return may_hold(text, session_id) || (claude_pid && may_hold(text, digits));
  });
  // The stamp was taken before the scan: a perch written since differs from it.
  const auto none_found = [&] {
    if (stamp) remember_without_perch(no_perch, *stamp, clock);
    return std::nullopt;
  };
  for (auto& p : perches) {
    if (p.info.session_id == session_id && is_own_perch(p)) {
      if (p.dir == home::perch_dir(p.id)) remember(session_id, p.id);
      return std::move(p);
    }
  }
  if (!claude_pid) return none_found();
  auto by_parent = std::find_if(perches.begin(), perches.end(), [&](const SelfPerch& p) {
    return p.info.parent_pid == claude_pid && is_own_perch(p);
  });
  if (by_parent == perches.end()) return none_found();
  if (patch_session_id(by_parent->dir, session_id)) {
    by_parent->info.session_id = std::string(session_id);
    if (by_parent->dir == home::perch_dir(by_parent->id)) remember(session_id, by_parent->id);
  }
  return std::move(*by_parent);
}

bool patch_session_id(const fs::path& dir, std::string_view session_id) {
  const fs::path file = home::info_file_at(dir);
  auto lock = home::lock_record(file);
  if (!lock) return false;
  auto info = base::read_info_file(file);
  if (!info) return false;
  SelfPerch p{info->yav_id, *info, dir};
  if (!is_own_perch(p)) return false;
  if (info->session_id == session_id) return true;
  info->session_id = std::string(session_id);
  return home::write_perch_record(file, base::write_info_json(*info)).has_value();
}

void clear_session_cache() {
  std::error_code ec;
  fs::remove(cache_path(), ec);
  fs::remove(no_perch_path(), ec);
  fs::remove(home::yavery_dir() / ".session-no-perch", ec);  // where older versions kept it
}

}  // namespace yav::hooks
