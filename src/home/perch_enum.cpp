/*
 * Walks the registry folder for perches, flat ones and those under `<parent>/nested/`, reading
 * each one's info.json record, and answers questions built on that walk: which perch a session
 * owns, the newest stopped perch of a session, and whether a perch or a Psyche wrapper is alive.
 * `enumerate_perches_if` is the core; its two filters let callers skip reading or parsing records
 * they will not use. info.json records are read with links refused, and a record that cannot be
 * read or parsed drops its perch rather than failing the walk. The worker and psyche tests judge
 * only names and path shape.
 */
#include "home/perch_enum.h"

#include <charconv>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "base/parent_process.h"
#include "base/perch_id.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/text_file.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/trailing_separators.h"
#include "platform/utf8_path.h"

namespace yav::home {
namespace fs = std::filesystem;
using platform::exists_quietly;
using platform::for_each_entry;
using platform::is_real_directory_quietly;
using platform::without_trailing_separators;
namespace {

// The parse error's detail is dropped; callers only need to know whether the record parsed.
std::optional<yav::base::InfoJson> parse_record(std::string_view text) {
  auto info = yav::base::read_info_json(text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

std::optional<yav::base::InfoJson> read_record(const fs::path& dir) {
  auto text = read_utf8_file(info_file_at(dir), platform::Links::Refuse);
  if (!text) return std::nullopt;
  return parse_record(*text);
}

// The last component as UTF-8 text; none for a root, ".", ".." or invalid UTF-8.
std::optional<std::string> own_name(const fs::path& dir) {
  std::string name = platform::utf8_of(without_trailing_separators(dir).filename());
  if (name.empty() || name == "." || name == ".." || !yav::base::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

// Matches the `<yavery>/<parent>/nested/<child>` shape by the parent's name alone; the `parent !=
// trimmed` test stops a root, whose parent is itself, from counting.
bool nested_child_path(const fs::path& dir) {
  fs::path trimmed = without_trailing_separators(dir);
  fs::path parent = trimmed.parent_path();
  return parent != trimmed && own_name(parent) == "nested";
}

}  // namespace

std::vector<PerchEntry> enumerate_perches() {
  return enumerate_perches_if([](const fs::path&) { return true; },
                              [](std::string_view) { return true; });
}

// `want_dir` decides whether a directory's record is read, and `want_text` whether the read text
// is parsed. A nested perch hides the flat perch of the same id: with `yavery/a` and
// `yavery/b/nested/a` both holding parseable records, only the nested `a` is returned.
std::vector<PerchEntry> enumerate_perches_if(
    const std::function<bool(const fs::path&)>& want_dir,
    const std::function<bool(std::string_view)>& want_text) {
  struct Found {
    PerchEntry entry;
    bool nested = false;
  };
  std::vector<Found> found;
  // Nested perches left out: each may still hide a flat perch of its id.
  std::vector<fs::path> nested_left_out;
  // A directory whose name is not valid UTF-8 is skipped outright, and so can neither be returned
  // nor hide a flat perch.
  auto consider = [&](const fs::path& dir, bool nested) {
    std::string id = platform::utf8_of(dir.filename());
    if (!yav::base::is_valid_utf8(id)) return;
    if (want_dir(dir)) {
      auto text = read_utf8_file(info_file_at(dir), platform::Links::Refuse);
      if (!text) return;  // a perch without a record hides nothing
      if (want_text(*text)) {
        if (auto info = parse_record(*text)) {
          found.push_back({PerchEntry{std::move(id), std::move(*info), dir}, nested});
        }
        return;
      }
    }
    if (nested) nested_left_out.push_back(dir);
  };
  for_each_entry(yavery_dir(), [&](const fs::path& p) {
    if (!is_real_directory_quietly(p)) return;
    consider(p, false);
    // Scanned even when `p` has no record of its own: its nested perches still count.
    fs::path nested = p / "nested";
    if (!is_real_directory_quietly(nested)) return;
    for_each_entry(nested, [&](const fs::path& child) {
      if (is_real_directory_quietly(child)) consider(child, true);
    });
  });

  std::unordered_set<std::string> nested_ids;
  std::unordered_set<std::string> flat_ids;
  for (const auto& f : found) (f.nested ? nested_ids : flat_ids).insert(f.entry.id);
  // A nested perch left out is read only when a kept flat perch has its id.
  for (const auto& dir : nested_left_out) {
    std::string id = platform::utf8_of(dir.filename());
    if (flat_ids.count(id) > 0 && nested_ids.count(id) == 0 && read_record(dir)) {
      nested_ids.insert(std::move(id));
    }
  }
  std::vector<PerchEntry> entries;
  entries.reserve(found.size());
  for (auto& f : found) {
    if (!f.nested && nested_ids.count(f.entry.id) > 0) continue;
    entries.push_back(std::move(f.entry));
  }
  return entries;
}

namespace {

// A perch a session can own: no Psyche, Spine, Touch or worker perch. A sub-agent's worker
// perch carries its parent's session id and Claude Code process, and is never the session's.
bool may_be_session_perch(const PerchEntry& entry) {
  const auto state = entry.info.state;
  return state != base::PerchState::Psyche && state != base::PerchState::Spine &&
         state != base::PerchState::Touch && state != base::PerchState::Working &&
         !is_worker_perch(entry.id) && !is_worker_perch_path(entry.dir);
}

}  // namespace

// Only perches with a ready file are considered. A non-empty session id is matched first; the
// parent pid is tried only when that finds nothing and the parent is a Claude Code process. The
// first match in walk order wins, and its record's `yav_id` is returned, not the directory name.
std::optional<std::string> session_perch(const std::optional<std::string>& session,
                                         std::optional<std::uint32_t> parent) {
  std::vector<PerchEntry> perches;
  for (auto& entry : enumerate_perches()) {
    if (!may_be_session_perch(entry) || !platform::entry_exists_quietly(ready_file_at(entry.dir))) {
      continue;
    }
    perches.push_back(std::move(entry));
  }
  if (session && !session->empty()) {
    for (const auto& p : perches) {
      if (p.info.session_id == *session) return p.info.yav_id;
    }
  }
  if (!parent || !base::is_claude_code_process(*parent)) return std::nullopt;
  for (const auto& p : perches) {
    if (p.info.parent_pid == parent) return p.info.yav_id;
  }
  return std::nullopt;
}

// Picks the stopped perch of `session` whose info.json was written last. A record whose time
// cannot be read counts as oldest, and on equal times the first one seen is kept because the
// comparison is strict.
std::optional<PerchEntry> stopped_session_perch(std::string_view session) {
  if (session.empty()) return std::nullopt;
  auto stopped = [](const fs::path& dir) {
    return !platform::entry_exists_quietly(ready_file_at(dir));
  };
  // A record that holds the id has its bytes, or an escape that could spell them.
  auto may_hold = [&](std::string_view text) {
    return text.find(session) != std::string_view::npos ||
           text.find('\\') != std::string_view::npos;
  };
  std::optional<PerchEntry> newest;
  fs::file_time_type newest_time = fs::file_time_type::min();
  for (auto& entry : enumerate_perches_if(stopped, may_hold)) {
    if (entry.info.session_id != session || !may_be_session_perch(entry)) continue;
    std::error_code ec;
    auto written = fs::last_write_time(info_file_at(entry.dir), ec);
    if (ec) written = fs::file_time_type::min();
    if (!newest || written > newest_time) {
      newest_time = written;
      newest = std::move(entry);
    }
  }
  return newest;
}

bool is_perch_online(std::string_view id) {
  auto dir = perch_dir(id);
  return dir && is_perch_online_at(*dir);
}

// A ready file with no readable record is offline; a numeric pid is online only while that process
// lives.
bool is_perch_online_at(const fs::path& dir) {
  if (!exists_quietly(ready_file_at(dir))) return false;
  auto info = read_record(dir);
  if (!info) return false;
  // A text pid ("BUSY") is a listener shutting down: still taken as alive.
  if (auto pid = info->pid.as_number()) return yav::platform::is_process_alive(*pid);
  return true;
}

// Accepts the trimmed pid file text as digits with at most one leading '+': " +123\n" gives 123.
// Trailing text, a leading '-', or a value too large for 32 bits all give false.
bool is_wrapper_alive(std::string_view self_id) {
  if (!yav::base::check_path_name(self_id)) return false;
  auto text = read_utf8_file(
      status_dir() / platform::path_from_utf8(".psyche-wrapper-" + std::string(self_id) + ".pid"));
  if (!text) return false;
  std::string_view digits = yav::base::trim_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  return yav::platform::is_process_alive(pid);
}

// True when the text after the last "-w" is one or more digits and "-w" is not at the start:
// "ab-w12" is a worker, while "-w3", "a-w" and "a-w1x" are not.
bool is_worker_perch(std::string_view id) {
  auto at = id.rfind("-w");
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view digits = id.substr(at + 2);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs both the nested shape and a name ending in "-psyche"; a flat directory with that name does
// not count.
bool is_psyche_perch_path(const fs::path& dir) {
  auto name = own_name(dir);
  return name && nested_child_path(dir) && name->ends_with("-psyche");
}

bool is_worker_perch_path(const fs::path& dir) {
  auto name = own_name(dir);
  return name && nested_child_path(dir) && is_worker_perch(*name);
}

}  // namespace yav::home
