/*
 * Finds agents by the flat files in the store's root and moves each agent's files into its
 * worktree under their new names. It then commits them with a tracked record, one commit per
 * agent. migrate_legacy gathers the ids from the root listing. migrate_agent checks each file,
 * ensures the worktree, moves the files and commits them. synthesize_tracked_info builds info.json
 * from the agent's perch record. A failure for one agent is warned to stderr and only that agent
 * is skipped, so the others still migrate.
 */
#include "store/legacy_migration.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "base/time_text.h"
#include "base/tracked_record.h"
#include "base/utf8.h"
#include "home/atomic_file.h"
#include "home/layout.h"
#include "home/machine.h"
#include "platform/console_text.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/worktree.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

// The ending a legacy file has after the agent id, and the name the file takes inside the
// worktree.
struct LegacyKind {
  std::string_view suffix;
  std::string_view new_name;
};

// In the order one agent's files are handled and committed.
constexpr std::array<LegacyKind, 3> kLegacyKinds{{
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
}};

void warn(const std::string& line) {
  platform::write_text(stderr, line + "\n");
}

// Besides the id character rules, the three reserved words are refused, so a file such as
// "seed.md" never becomes an agent.
bool valid_legacy_id(std::string_view id) {
  return home::validate_id_chars(id) && id != "seed" && id != "agents" && id != "projects";
}

std::optional<std::string> legacy_id_of(std::string_view name) {
  // "-memformat.xml" first: "<id>-memformat.xml" must not be read as some other suffix.
  for (std::string_view suffix :
       {std::string_view("-memformat.xml"), std::string_view(".log"), std::string_view(".md")}) {
    // The name must be longer than the suffix. So "bob.log" gives "bob", while a file named only
    // ".log" gives no id.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
      return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

// Only a real directory named .git is removed, with everything in it. symlink_status does not
// follow links, so a .git that is a file or a link is reported and left in place. Either way
// migration goes on.
void remove_ghost(const fs::path& store) {
  const fs::path ghost = store / ".git";
  std::error_code ec;
  if (!fs::exists(ghost, ec)) return;
  if (fs::is_directory(fs::symlink_status(ghost, ec))) {
    fs::remove_all(ghost, ec);
  } else {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (!ec) {
    warn(fmt::format("tracked: removed Phase 23-era ghost .git/ at {}",
                     home::to_forward_slash(ghost)));
  } else {
    warn(fmt::format("WARNING: failed to remove ghost tracked/.git/ at {}: {} (continuing)",
                     home::to_forward_slash(ghost), ec.message()));
  }
}

// Moves one legacy file over its destination; true when it reached the worktree.
bool move_legacy_file(const fs::path& from, const fs::path& to) {
  // Rename is tried first. When it fails, the file is copied over the destination and the legacy
  // file is then removed. A copy whose source cannot be removed still counts as moved, since the
  // worktree now holds the content.
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return true;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})",
                     platform::utf8_of(from), ec.message()));
    return false;
  }
  fs::remove(from, ec);
  if (ec) {
    warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}",
                     platform::utf8_of(from), platform::utf8_of(to), ec.message()));
  }
  return true;
}

// True only when at least one file reached the worktree and the commit succeeded. No usable file,
// no worktree or a failed commit each give false.
bool migrate_agent(const fs::path& store, const std::string& id, bool orphan_recovery) {
  std::vector<std::pair<fs::path, std::string_view>> usable;
  for (const auto& kind : kLegacyKinds) {
    const fs::path legacy = store / platform::path_from_utf8(id + std::string(kind.suffix));
    std::error_code ec;
    // exists turns an error into false, so an entry that cannot be checked is passed over without
    // a warning.
    if (!fs::exists(legacy, ec)) continue;
    const auto own = fs::symlink_status(legacy, ec);
    if (ec) {
      warn(fmt::format("WARNING: cannot stat legacy file {}: {}", platform::utf8_of(legacy),
                       ec.message()));
      continue;
    }
    // A link is refused rather than moved, so its target is never brought into the worktree.
    if (fs::is_symlink(own)) {
      warn(fmt::format("WARNING: skipping symlinked legacy file {}", platform::utf8_of(legacy)));
      continue;
    }
    if (fs::is_directory(own)) {
      warn(fmt::format("WARNING: skipping non-regular legacy file {}", platform::utf8_of(legacy)));
      continue;
    }
    usable.emplace_back(legacy, kind.new_name);
  }
  // No usable file means no worktree is created for this id.
  if (usable.empty()) return false;

  // Without the migration: this runs inside the seed's own ensure.
  auto worktree = ensure_worktree(WorktreeScope::Agent, id, Migration::Skip);
  if (!worktree) {
    warn(fmt::format(
        "WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
        worktree.error().display()));
    return false;
  }
  (void)maybe_add_origin(*worktree);  // tried again at the next call when it failed

  // Files are moved in kLegacyKinds order. Only those that arrived are staged, under their new
  // names.
  std::vector<std::string> files;
  for (const auto& [legacy, new_name] : usable) {
    if (move_legacy_file(legacy, *worktree / platform::path_from_utf8(new_name)))
      files.emplace_back(new_name);
  }
  if (files.empty()) return false;

  std::error_code ec;
  // info.json is staged when this call wrote it or when one already exists. An existing record is
  // not rewritten but still goes into the commit.
  if (synthesize_tracked_info(id) || fs::exists(*worktree / "info.json", ec))
    files.emplace_back("info.json");
  // For example, id "bob" with orphan_recovery gives "migrate: bob — import legacy flat layout
  // (orphan recovery)".
  const std::string subject = fmt::format("migrate: {} \u2014 import legacy flat layout{}", id,
                                          orphan_recovery ? " (orphan recovery)" : "");
  auto committed =
      commit_in_worktree(*worktree, files, subject, TrailerScope::Agent, git_limits().write);
  // After a failed commit the files stay in the worktree, uncommitted; nothing is moved back.
  if (!committed) {
    warn(fmt::format(
        "WARNING: migration commit failed for {}: {} (files moved on disk but not committed)", id,
        committed.error().display()));
    return false;
  }
  return true;
}

}  // namespace

tl::expected<std::size_t, TrackedError> migrate_legacy(bool orphan_recovery) {
  const fs::path store = home::tracked_root();
  std::error_code ec;
  // A root that does not exist, or whose status cannot be read, means nothing to migrate: the
  // answer is 0, not an error.
  if (auto st = fs::status(store, ec); ec || !fs::exists(st)) return 0;
  remove_ghost(store);

  fs::directory_iterator listing(store, ec);
  if (ec) return tl::unexpected(TrackedError::io(ec.message()));
  std::set<std::string> ids;  // ascending byte order, no duplicates
  // An error while advancing ends the scan, and the ids found so far are still migrated.
  for (auto it = fs::begin(listing); it != fs::end(listing); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_directory follows links, so only real directories are skipped. Links, even those pointing
    // to directories, are judged by name here and refused later in migrate_agent.
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) continue;
    const std::string name = platform::utf8_of(it->path().filename());
    if (!base::is_valid_utf8(name)) continue;
    auto id = legacy_id_of(name);
    // The set merges "bob.log" and "bob.md" into the one id "bob", which is migrated once with
    // both files.
    if (id && valid_legacy_id(*id)) ids.insert(*id);
  }
  std::size_t migrated = 0;
  // Ids come out in ascending byte order, so agents are committed in a fixed order.
  for (const auto& id : ids) {
    if (migrate_agent(store, id, orphan_recovery)) ++migrated;
  }
  if (migrated > 0) warn(fmt::format("migrated {} agents to forked layout", migrated));
  return migrated;
}

// Never overwrites: any entry at the target, a dangling link included, makes it return false
// without writing. An agent whose worktree path cannot be named also gives false.
bool synthesize_tracked_info(std::string_view agent_id) {
  auto worktree = home::agent_worktree_path(agent_id);
  if (!worktree) return false;
  const fs::path target = *worktree / "info.json";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) return false;

  // last_started defaults to now. When the perch file's status can be read, its modification time,
  // floored to whole seconds, replaces that.
  std::string started = base::now_iso_utc();
  base::Json perch = base::Json::object();
  if (auto perch_file = home::info_file(agent_id)) {
    if (auto status = platform::status_of(*perch_file, platform::Links::Follow)) {
      started = base::format_iso_utc(
          std::chrono::floor<std::chrono::seconds>(status->modified.time_since_epoch()).count());
    }
    // A perch file that cannot be read or parsed leaves an empty object, so the record gets no
    // project history.
    if (auto text = home::read_file(*perch_file)) {
      if (auto parsed = base::parse_json(*text)) perch = std::move(*parsed);
    }
  }
  base::TrackedAgentInfo record;
  record.agent_id = std::string(agent_id);
  record.last_started = started;
  record.last_machine_name = home::hostname();
  // Elements the conversion rejects are dropped, and the ones kept stay in their order.
  if (perch.is_object() && perch.contains("project_history") &&
      perch["project_history"].is_array()) {
    for (const auto& element : perch["project_history"]) {
      if (auto entry = base::history_entry_from_value(element, started))
        record.project_history.push_back(std::move(*entry));
    }
  }
  // The first kept history entry names the last project.
  if (!record.project_history.empty())
    record.last_project_name = record.project_history.front().name;
  // The record gets a single machine entry for this host, with `started` as both of its times.
  record.machine_history.push_back({record.last_machine_name, started, started});
  // The answer is whether the write of the serialized record succeeded.
  return home::atomic_write_string(target, base::write_tracked_agent_info(record)).has_value();
}

}  // namespace yav::store
