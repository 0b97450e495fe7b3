/*
 * Scans the home's yavery folder and each top-level folder's nested layer to build the rows and
 * counts the perch list prints. For each candidate directory, collect looks at its ready marker,
 * its info record and whether its recorded processes live, and files it as live, offline, stale, a
 * bare spool or unlisted. group_by_parent then places nested rows under their owners, found from
 * the path shape yavery/<owner>/nested/<id>. Collecting changes one thing on disk: a stale perch
 * loses its ready marker.
 */
#include "transport/perch_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string_view>
#include <system_error>

#include "base/atomic_write.h"
#include "base/perch_record.h"
#include "base/shell_command.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "home/project_history.h"
#include "home/psyche_failure.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/utf8_path.h"
#include "transport/spool.h"

namespace fs = std::filesystem;

namespace yav::transport {

using platform::exists_quietly;
using platform::for_each_entry;
using platform::is_real_directory_quietly;

namespace {

constexpr std::string_view kStaleSuffix = " (stale->offline)";

// Undecodable bytes in the folder name are replaced rather than refused, so a damaged name still
// lists.
std::string name_text(const fs::path& p) {
  return base::decode_lossy(platform::utf8_of(p.filename()));
}

/// Every directory under `yavery`, then every directory in each one's `nested`, sorted by
/// name (stable, so a flat perch precedes a nested one of the same name).
std::vector<fs::path> candidates(const fs::path& yavery) {
  std::vector<fs::path> top;
  for_each_entry(yavery, [&](const fs::path& p) {
    if (is_real_directory_quietly(p)) top.push_back(p);
  });
  std::vector<fs::path> all = top;
  for (const auto& dir : top) {
    auto nested = dir / "nested";
    if (!is_real_directory_quietly(nested)) continue;
    for_each_entry(nested, [&](const fs::path& p) {
      if (is_real_directory_quietly(p)) all.push_back(p);
    });
  }
  // Sorting by the bare file name merges flat and nested perches into one id order. Top-level
  // folders were pushed first, so the stable sort keeps a flat perch ahead of a nested one with
  // the same name.
  std::stable_sort(all.begin(), all.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return all;
}

// The id whose wrapper keeps this directory alive. "ann-psyche" gives "ann", and
// yavery/ann/nested/x gives "ann". Any other id gives itself.
std::string owner_of(const fs::path& dir, const std::string& id) {
  constexpr std::string_view kPsyche = "-psyche";
  if (id.ends_with(kPsyche)) return id.substr(0, id.size() - kPsyche.size());
  if (is_nested_perch(dir)) {
    auto above = platform::utf8_of(dir.parent_path().parent_path().filename());
    if (base::is_valid_utf8(above)) return above;
  }
  return id;
}

// A directory counts as an orphan only when its owner's wrapper is not alive and it is at least
// grace old. An unreadable or future modification time counts at once instead of waiting out the
// grace.
bool counts_as_orphan(const fs::path& dir, const std::string& id, std::chrono::seconds grace) {
  if (home::is_wrapper_alive(owner_of(dir, id))) return false;
  std::error_code ec;
  auto mtime = fs::last_write_time(dir, ec);
  if (ec) return true;
  auto modified = std::chrono::file_clock::to_sys(mtime);
  auto now = platform::wall_now();
  if (modified > now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified) >= grace;
}

std::string trimmed_text(const fs::path& file) {
  auto text = base::read_file(file, platform::Links::Refuse);
  if (!text) return {};
  return std::string(base::trim_white_space(*text));
}

}  // namespace

bool perch_record_process_alive(const fs::path& dir) {
  // A record with no readable pid counts as alive, so such a perch is never marked stale. A dead
  // pid is still rescued by a live parent pid.
  auto pid = base::get_pid_from_info(dir);
  if (!pid) return true;
  if (platform::is_process_alive(*pid)) return true;
  auto parent = base::get_parent_pid_from_info(dir);
  return parent && platform::is_process_alive(*parent);
}

ListMode ListMode::from_flags(bool all, bool offline) {
  if (all) return All;
  if (offline) return OfflineOnly;
  return LiveOnly;
}

bool ListMode::shows(bool is_live) const {
  switch (value_) {
    case LiveOnly:
      return is_live;
    case All:
      return true;
    case OfflineOnly:
      return !is_live;
  }
  return false;
}

bool is_nested_perch(const fs::path& path) {
  return path.parent_path().filename() == "nested";
}

bool holds_only_a_spool(const fs::path& dir) {
  static constexpr std::string_view kSpoolFiles[] = {"spool.db",      "spool.db-wal",
                                                     "spool.db-shm",  "spool.db-journal",
                                                     ".has-messages", ".has-deferred"};
  // spool.db must be a regular file; a link or folder by that name fails the test.
  auto kind = platform::entry_kind(dir / "spool.db");
  if (!kind || *kind != platform::EntryKind::Regular) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  // Any other entry, such as info.json or ready, means this is not a bare spool. An iteration
  // error also gives false.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = platform::utf8_of(it->path().filename());
    if (std::find(std::begin(kSpoolFiles), std::end(kSpoolFiles), name) == std::end(kSpoolFiles)) {
      return false;
    }
  }
  return !ec;
}

CollectedRows collect(ListMode mode, const std::optional<std::vector<std::string>>& repo_names,
                      std::chrono::seconds orphan_grace) {
  CollectedRows out;
  for (const auto& dir : candidates(home::yavery_dir())) {
    auto id = name_text(dir);
    auto info_path = dir / "info.json";
    // parsed needs a valid record, while has_info only needs the file to exist. With ready
    // present, an unparsable info.json still goes through the liveness test; without ready, it
    // falls to the unlisted branch.
    bool parsed = base::read_info_file(info_path).has_value();
    bool has_ready = exists_quietly(dir / "ready");
    bool has_info = exists_quietly(info_path);

    bool is_live = false;
    std::string suffix;
    if (has_ready && has_info) {
      if (perch_record_process_alive(dir)) {
        is_live = true;
        ++out.live_count;
      } else {
        std::error_code ec;
        fs::remove(dir / "ready", ec);
        suffix = kStaleSuffix;
      }
    } else if (!has_ready && parsed) {
      // offline
    } else {
      // Messages for an id without a perch: named as such while any waits, else nothing.
      if (!is_nested_perch(dir) && holds_only_a_spool(dir)) {
        auto waiting = pending_count_existing_at(dir);
        if (waiting && *waiting > 0) {
          out.waiting_without_perch.push_back({id, static_cast<std::uint64_t>(*waiting)});
        }
        // A bare spool whose count could be read never counts as an orphan, even with nothing
        // waiting. Only an unreadable spool reaches the orphan test.
        if (waiting) continue;
      }
      if (counts_as_orphan(dir, id, orphan_grace)) ++out.orphan_count;
      continue;
    }

    if (!mode.shows(is_live)) continue;
    if (repo_names && !repo_names->empty() && !home::perch_has_any_repo_history(id, *repo_names)) {
      continue;
    }
    ListRow row;
    row.id = id;
    row.info_text = trimmed_text(info_path);
    // A Psyche whose first turn failed cannot answer, however live its perch looks.
    if (auto why = home::read_first_turn_failure(dir)) suffix += " (failed: " + *why + ")";
    row.state_suffix = std::move(suffix);
    row.path = dir;
    // Counted in this directory's own spool: listing must not create perches or spools.
    auto pending = pending_count_existing_at(dir);
    // An unreadable spool or a non-positive count shows as 0.
    row.pending = pending && *pending > 0 ? static_cast<std::uint64_t>(*pending) : 0;
    row.is_live = is_live;
    (is_live ? out.live_rows : out.offline_rows).push_back(std::move(row));
  }
  return out;
}

GroupedPerches group_by_parent(std::vector<ListRow> rows) {
  GroupedPerches out;
  std::vector<ListRow> nested;
  std::map<std::string, std::size_t> index;
  for (auto& row : rows) {
    if (is_nested_perch(row.path)) {
      nested.push_back(std::move(row));
      continue;
    }
    // With duplicate top-level ids, nested rows go to the last group of that id.
    index[row.id] = out.groups.size();
    out.groups.push_back(PerchGroup{std::move(row), {}});
  }
  for (auto& row : nested) {
    // The owner is the folder above nested. An owner name that is not UTF-8, or whose row was
    // filtered out of rows, leaves the nested row among the orphans.
    const auto& owner = row.path.parent_path().parent_path();
    const std::string owner_name = platform::utf8_of(owner.filename());
    auto it = owner.has_filename() && base::is_valid_utf8(owner_name) ? index.find(owner_name)
                                                                      : index.end();
    if (it == index.end()) {
      out.orphans.push_back(std::move(row));
    } else {
      out.groups[it->second].children.push_back(std::move(row));
    }
  }
  return out;
}

// Both commands are shell-quoted around the path of the program this process would start.
std::string read_without_perch_hint(std::string_view id, bool one) {
  const auto program = platform::program_to_start();
  return fmt::format(
      "read {} with `{}`, which leaves a perch {} behind: `list` shows it live though nothing of "
      "it runs, until `{}` takes it offline",
      one ? "it" : "them", base::shell_command(program, {"poll", id, "--once"}), id,
      base::shell_command(program, {"stop", id}));
}

}  // namespace yav::transport
