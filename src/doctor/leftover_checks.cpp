/*
 * Finds three kinds of leftover perch folders under `yavery`: flat copies of nested perches,
 * nested Psyche perches whose parent folder has no record, and worker perches that no longer
 * listen and whose Self's session has ended. The folders come from `candidate_dirs` and are told
 * apart by whether they sit in a `nested/` folder. The duplicate and worker checks work the same
 * way under `fix`. First they let go of rows held by listeners that are gone, then they delete a
 * folder only when its spool reads with zero undelivered rows. The Psyche check only reports.
 */
#include "doctor/leftover_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <system_error>

#include "base/perch_record.h"
#include "base/utf8.h"
#include "doctor/perch_scan.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "transport/commands.h"

namespace yav::doctor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDuplicateBase =
    "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";

bool has_record(const fs::path& dir) {
  std::error_code ec;
  // `symlink_status` is used, so a record that is itself a link still counts as present.
  return fs::exists(fs::symlink_status(home::info_file_at(dir), ec));
}

std::string parent_name(const fs::path& nested_dir) {
  // For `<yavery>/<parent>/nested/<id>`, going up two levels gives `<parent>`.
  return dir_name(nested_dir.parent_path().parent_path());
}

// Why the flat copy `flat` of `id` may not be removed; none when it is the nested perch's
// leftover beyond doubt.
std::optional<std::string> refusal(const std::string& id, const fs::path& flat,
                                   const std::vector<fs::path>& nested) {
  // The reasons are tested in this order and the first one that applies is returned.
  if (has_nested_children(flat)) {
    return std::string(
        " (pid dead but flat path hosts non-empty nested/ — refused hard delete to preserve "
        "children)");
  }
  auto info = base::read_info_file(home::info_file_at(flat));
  std::optional<std::string> parent = info ? info->parent_id : std::nullopt;
  bool same_parent = false;
  // The flat record must name as its parent the holder of at least one nested copy; a missing
  // record or a missing `parent_id` refuses the delete.
  for (const auto& dir : nested)
    same_parent = same_parent || (parent && *parent == parent_name(dir));
  if (!same_parent) {
    return fmt::format(
        " (pid dead but its record does not name {} as its parent — refused hard "
        "delete: it may be a perch of its own)",
        nested.empty() ? std::string("?") : parent_name(nested.front()));
  }
  if (!transport::perch_listener_pids(id, flat).empty()) {
    return std::string(" (its listener still runs — refused hard delete)");
  }
  auto waiting = undelivered_rows(flat);
  // A spool that exists but cannot be read refuses the delete instead of being taken as empty.
  if (!waiting) {
    return fmt::format(" (pid dead but its spool cannot be read: {} — refused hard delete)",
                       waiting.error());
  }
  if (*waiting > 0) {
    return fmt::format(
        " (pid dead but its spool holds {} undelivered message(s) — refused hard "
        "delete to preserve them)",
        *waiting);
  }
  return std::nullopt;
}

// True while the session of the Self that owns a worker perch goes on: its listener runs, or
// the Claude Code process that recorded it does.
bool self_session_running(const std::string& self_id) {
  auto dir = home::perch_dir(self_id);
  // A Self without a perch folder has no running session.
  if (!dir) return false;
  if (home::is_perch_online_at(*dir)) return true;
  auto parent = base::get_parent_pid_from_info(*dir);
  return parent && platform::is_process_alive(*parent);
}

std::string worker_parent(const std::string& id) {
  // This cuts the id at its last "-w", so "abc-w3" gives "abc"; an id without "-w" comes back
  // whole, because `npos` makes `substr` keep everything.
  return id.substr(0, id.rfind("-w"));
}

}  // namespace

std::vector<DiagResult> check_flat_nested_duplicates(bool fix) {
  std::map<std::string, std::vector<fs::path>> flat;
  std::map<std::string, std::vector<fs::path>> nested;
  // An unreadable `yavery` is treated as empty here, so this check reports only its pass row.
  for (const auto& dir : candidate_dirs(home::yavery_dir()).value_or(std::vector<fs::path>{})) {
    const std::string name = platform::utf8_of(dir.filename());
    // Names are kept as raw UTF-8, not decoded lossily, so flat and nested keys match exactly.
    // Folders without a record are ignored.
    if (!base::is_valid_utf8(name) || !has_record(dir)) continue;
    (is_nested_dir(dir) ? nested : flat)[name].push_back(dir);
  }
  std::vector<DiagResult> rows;
  // The maps are keyed by id, so the rows come out in id order.
  for (const auto& [id, flat_dirs] : flat) {
    auto it = nested.find(id);
    if (it == nested.end()) continue;
    // A flat id names a single folder directly under `yavery`, so only the first entry is used.
    const fs::path& dir = flat_dirs.front();
    const std::string name = fmt::format("perch:{}", id);
    // A listening flat copy is never touched; under `fix` its row omits the "manual cleanup"
    // remark.
    if (home::is_perch_online_at(dir)) {
      rows.push_back(warn(name, fix ? std::string(kDuplicateBase)
                                    : fmt::format("{} (pid alive — manual cleanup pending death)",
                                                  kDuplicateBase)));
      continue;
    }
    // Under `fix`, rows held by gone listeners are let go before `refusal` reads the spool.
    if (fix) release_gone_holders(dir);
    if (auto refused = refusal(id, dir, it->second)) {
      rows.push_back(warn(name, fmt::format("{}{}", kDuplicateBase, *refused)));
      continue;
    }
    if (!fix) {
      rows.push_back(
          warn(name, fmt::format("{} (pid dead — pass --fix to auto-clean)", kDuplicateBase)));
      continue;
    }
    // This is the only place where this check deletes anything, and it is reached only under `fix`
    // once every refusal has passed.
    auto removed = remove_perch_tree(dir);
    rows.push_back(warn(
        name, removed ? fmt::format("{} (auto-cleaned)", kDuplicateBase)
                      : fmt::format("{} (removal failed: {})", kDuplicateBase, removed.error())));
  }
  if (rows.empty()) rows.push_back(pass("duplicate perches", "no flat+nested duplicates detected"));
  return rows;
}

std::vector<DiagResult> check_orphan_psyches() {
  std::vector<DiagResult> rows;
  for (const auto& entry : sorted_perches()) {
    if (!home::is_psyche_perch_path(entry.dir)) continue;
    // The parent of `<self>/nested/<id>` is `<self>`, two levels up.
    const fs::path parent = entry.dir.parent_path().parent_path();
    if (has_record(parent)) continue;
    const std::string parent_text = platform::utf8_of(parent.filename());
    rows.push_back(warn(fmt::format("perch:{}", entry.id),
                        fmt::format("orphan psyche {} under missing parent {}", entry.id,
                                    base::is_valid_utf8(parent_text) ? parent_text : "?")));
  }
  if (rows.empty()) {
    rows.push_back(pass("orphan psyches", "all psyche perches have a present parent Self"));
  }
  return rows;
}

DiagResult check_orphan_workers(bool fix) {
  struct Worker {
    std::string id;
    std::string self;
    fs::path dir;
  };
  std::vector<Worker> workers;
  for (const auto& dir : candidate_dirs(home::yavery_dir()).value_or(std::vector<fs::path>{})) {
    const std::string id = platform::utf8_of(dir.filename());
    if (!base::is_valid_utf8(id)) continue;
    // A nested worker is recognised by its path and takes its Self from the folder that holds
    // `nested/`; a flat one is recognised by its id, with the Self taken from the part of the id
    // before "-w".
    if (is_nested_dir(dir)) {
      if (home::is_worker_perch_path(dir) && !home::is_perch_online_at(dir)) {
        workers.push_back({id, parent_name(dir), dir});
      }
    } else if (home::is_worker_perch(id) && !home::is_perch_online(id)) {
      workers.push_back({id, worker_parent(id), dir});
    }
  }
  std::uint64_t orphans = 0;
  std::uint64_t of_running = 0;
  std::uint64_t holding = 0;
  std::uint64_t removed = 0;
  std::vector<std::string> failures;
  for (const auto& w : workers) {
    // A sub-agent's worker perch has no listener of its own (pid 0): while its Self's
    // session runs it may still be in use.
    if (self_session_running(w.self) || !transport::perch_listener_pids(w.id, w.dir).empty()) {
      ++of_running;
      continue;
    }
    ++orphans;
    if (fix) release_gone_holders(w.dir);
    auto waiting = undelivered_rows(w.dir);
    // Workers with waiting or unreadable spools count as orphans, but they are kept even under
    // `fix`.
    if (!waiting || *waiting > 0) {
      ++holding;
      continue;
    }
    if (!fix) continue;
    if (auto gone = remove_perch_tree(w.dir); gone) {
      ++removed;
    } else {
      failures.push_back(fmt::format("{}: {}", w.id, gone.error()));
    }
  }
  // When every worker belongs to a running session, the result is still a pass, with their count
  // in parentheses.
  if (orphans == 0) {
    return pass("orphan workers",
                of_running == 0 ? std::string("no orphan worker perches detected")
                                : fmt::format("no orphan worker perches detected ({} of a running "
                                              "session)",
                                              of_running));
  }
  // All orphan workers share one warn row; for example 3 orphans under `fix` with 1 holding
  // messages and no failures give "3 orphan ... -- removed 2; 1 hold undelivered messages and are
  // kept".
  std::string detail = fmt::format(
      "{} orphan worker perches detected (cleaned at next \"$YAV\" live start or signoff)",
      orphans);
  if (fix) detail += fmt::format(" -- removed {}", removed);
  if (holding > 0) {
    detail += fmt::format("; {} hold undelivered messages and are kept", holding);
  }
  if (!failures.empty()) detail += fmt::format("; could not remove {}", fmt::join(failures, ", "));
  return warn("orphan workers", detail);
}

}  // namespace yav::doctor
