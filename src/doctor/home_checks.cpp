/*
 * Checks the home directory and the perch folders under `yavery`, each check returning rows that
 * the doctor collects in order. The layout, ancestor, environment and offline checks only read.
 * The stale-perch and orphan-directory checks take `fix`; with it they remove a `ready` file,
 * soft-clean a nested folder or delete a top-level one. A perch counts as alive when its recorded
 * pid runs, its recorded parent pid runs, or the wrapper of its owning Self runs. A folder without
 * a record is also spared while it is within `kOrphanGrace` of its last change, and it is never
 * deleted while its spool holds undelivered messages or cannot be read.
 */
#include "doctor/home_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include "base/perch_record.h"
#include "base/terminal.h"
#include "base/utf8.h"
#include "doctor/perch_scan.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "home/soft_stop.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/perch_list.h"

namespace yav::doctor {

namespace fs = std::filesystem;

namespace {

// A record without a pid counts as dead, so it never keeps a perch active on its own.
bool pid_alive(std::optional<std::uint32_t> pid) {
  return pid && platform::is_process_alive(*pid);
}

// True while `dir` is younger than the grace (a change time in the future is past it).
bool within_grace(const fs::path& dir) {
  std::error_code ec;
  // A time that cannot be read gives false, so such a folder is not spared by the grace.
  auto mtime = fs::last_write_time(dir, ec);
  if (ec) return false;
  auto modified = std::chrono::file_clock::to_sys(mtime);
  auto now = platform::wall_now();
  // A change time ahead of the clock counts as past the grace, so a skewed clock cannot shield a
  // folder indefinitely.
  if (modified > now) return false;
  // With the 60 s grace, a folder changed 45 s ago is still spared, while one changed 61 s ago is
  // not.
  return std::chrono::duration_cast<std::chrono::seconds>(now - modified) < kOrphanGrace;
}

}  // namespace

DiagResult check_home_layout() {
  const fs::path home = home::qvl_home();
  std::vector<std::string> missing;
  for (const char* name : {"yavery", "psyches/tracked", "pulses", "status", "logs_latest"}) {
    std::error_code ec;
    (void)fs::status(home / platform::path_from_utf8(name), ec);
    if (ec) missing.emplace_back(name);
  }
  if (!missing.empty())
    return fail("qvl layout", fmt::format("missing: {}", fmt::join(missing, ", ")));
  return pass("qvl layout", fmt::format("all subdirectories present at {}",
                                        base::decode_lossy(platform::utf8_of(home))));
}

std::vector<DiagResult> check_home_ancestors() {
  std::vector<DiagResult> rows;
  // Each open folder and each open link gets its own warn row; when there are none this check adds
  // no row at all, not even a pass.
  for (const auto& open : home::home_ancestors_open_to_others()) {
    rows.push_back(
        warn(fmt::format("folder:{}", base::decode_lossy(platform::utf8_of(open.folder))),
             fmt::format("above the home, {}: {}", open.why, home::kHomeSwapRisk)));
  }
  for (const auto& open : home::home_links_open_to_others()) {
    rows.push_back(warn(fmt::format("link:{}", base::decode_lossy(platform::utf8_of(open.link))),
                        fmt::format("on the home's path, {}: {}", open.why, home::kHomeLinkRisk)));
  }
  return rows;
}

DiagResult check_env_vars() {
  std::vector<std::string> missing;
  for (const char* name : {"YAV", "LIVE"}) {
    auto value = platform::get_env(name);
    // A variable that is set but holds invalid UTF-8 is reported as missing.
    if (!value || !base::is_valid_utf8(*value)) missing.push_back(std::string("$") + name);
  }
  if (missing.empty()) return pass("env vars", "$YAV and $LIVE both set");
  return warn("env vars",
              fmt::format("missing: {} (restart Claude Code to re-run the SessionStart hook)",
                          fmt::join(missing, ", ")));
}

std::vector<DiagResult> check_stale_perches(bool fix) {
  auto dirs = candidate_dirs(home::yavery_dir());
  // An unreadable `yavery` is reported only here; `check_orphan_dirs` returns no rows in that case
  // so that it is not reported twice.
  if (!dirs) return {warn("stale perches", "could not read yavery directory")};
  std::vector<DiagResult> rows;
  std::uint32_t active = 0;
  for (const auto& dir : *dirs) {
    // Only perches that still announce themselves are examined; the rest are neither stale nor
    // counted as active.
    if (!platform::entry_exists_quietly(home::ready_file_at(dir))) continue;
    const bool pid = pid_alive(base::get_pid_from_info(dir));
    const bool parent = pid_alive(base::get_parent_pid_from_info(dir));
    if (pid || parent || home::is_wrapper_alive(owning_self_id(dir))) {
      ++active;
      continue;
    }
    const std::string name = fmt::format("perch:{}", dir_name(dir));
    if (!fix) {
      rows.push_back(warn(name, "stale (pid + parent_pid dead)"));
      continue;
    }
    std::error_code ec;
    // Only the `ready` file goes; the folder and its record stay, so the perch remains for the
    // other checks.
    fs::remove(home::ready_file_at(dir), ec);
    rows.push_back(
        warn(name, ec ? fmt::format("stale -- could not remove ready file: {}", ec.message())
                      : std::string("stale -- removed ready file")));
  }
  // The pass row appears only when no stale perch was found, so warn rows and the pass row never
  // mix.
  if (rows.empty())
    rows.push_back(pass("stale perches", fmt::format("{} active, 0 stale", active)));
  return rows;
}

std::vector<DiagResult> check_orphan_dirs(bool fix) {
  auto dirs = candidate_dirs(home::yavery_dir());
  if (!dirs) return {};
  std::vector<DiagResult> rows;
  std::uint32_t spared = 0;
  for (const auto& dir : *dirs) {
    const std::string name = dir_name(dir);
    const bool nested = is_nested_dir(dir);
    // Folders that have a record, that have no name, or that are the `nested` folder itself are
    // never orphans.
    if (platform::entry_exists_quietly(home::info_file_at(dir)) || name.empty() ||
        name == "nested") {
      continue;
    }
    // A folder that carries nested perches is their parent, record or not.
    if (!nested && has_nested_children(dir)) continue;
    // Messages sent to an id that has no perch wait in a folder of nothing but a spool: they
    // are named for what they are, with how to read them, and such a folder whose messages
    // were all read is a left-over spool, no broken perch.
    const bool only_spool = !nested && transport::holds_only_a_spool(dir);
    // Held rows of gone listeners are let go before the grace test, so this happens even for
    // folders that are spared afterwards.
    if (fix) release_gone_holders(dir);
    if (only_spool) {
      // A spool-only folder with waiting messages gets a `messages:` row and is kept; one whose
      // spool cannot be read goes on to the checks below.
      if (auto waiting = undelivered_rows(dir); waiting && *waiting > 0) {
        rows.push_back(
            warn(fmt::format("messages:{}", name),
                 fmt::format("{} message(s) wait for {}, which has no perch -- kept ({})", *waiting,
                             name, transport::read_without_perch_hint(name, false))));
        continue;
      }
    }
    // Spared folders get no row of their own; they only raise the count shown in the pass row.
    if (home::is_wrapper_alive(owning_self_id(dir)) || within_grace(dir)) {
      ++spared;
      continue;
    }
    const std::string row_name = fmt::format("{}:{}", only_spool ? "messages" : "perch", name);
    // Messages sent to a perch whose listener has not started yet wait in exactly such a
    // folder: a folder whose spool holds any (or cannot be read) is never removed.
    auto waiting = undelivered_rows(dir);
    // The spool is read again here; an error counts like waiting messages, so the folder is kept.
    if (!waiting || *waiting > 0) {
      const std::string what = nested ? "nested perch" : "top-level dir";
      rows.push_back(warn(
          row_name, waiting ? fmt::format("orphan {} holding {} undelivered message(s) -- kept",
                                          what, *waiting)
                            : fmt::format("orphan {} with an unreadable spool ({}) -- kept", what,
                                          waiting.error())));
      continue;
    }
    if (!fix) {
      rows.push_back(warn(row_name, only_spool
                                        ? fmt::format("left-over spool: no message waits for {}, "
                                                      "which has no perch (pass --fix to GC)",
                                                      name)
                                        : fmt::format("orphan {} (pass --fix to GC)",
                                                      nested ? "nested perch" : "top-level dir")));
      continue;
    }
    // Nested orphans are only soft-stopped, never deleted, so their record and spool survive.
    if (nested) {
      // Reported the same way whether there were markers to remove or not.
      home::soft_stop_perch(dir);
      base::yav_status(fmt::format("✖ SOFT-CLEANED:{} (nested orphan — data preserved)", name));
      rows.push_back(warn(row_name, "soft-cleaned (nested — preserved info.json/spool.db)"));
      continue;
    }
    if (auto removed = remove_perch_tree(dir); !removed) {
      base::yav_status(
          fmt::format("✖ NOT CLEANED:{} (orphan top-level — {})", name, removed.error()));
      rows.push_back(warn(
          row_name, fmt::format("orphan top-level dir -- could not remove: {}", removed.error())));
      continue;
    }
    if (only_spool) {
      base::yav_status(fmt::format("✖ CLEANED:{} (left-over spool — dir removed)", name));
      rows.push_back(warn(row_name, "cleaned (left-over spool removed)"));
      continue;
    }
    base::yav_status(fmt::format("✖ CLEANED:{} (orphan top-level — dir removed)", name));
    rows.push_back(warn(row_name, "cleaned (top-level orphan removed)"));
  }
  if (rows.empty()) {
    // With two spared folders, for example, the detail ends "(2 candidate(s) within grace or
    // wrapper-protected)".
    rows.push_back(pass("orphan dirs",
                        spared == 0 ? std::string("no orphan perch directories detected")
                                    : fmt::format("no orphan perch directories detected ({} "
                                                  "candidate(s) within grace or wrapper-protected)",
                                                  spared)));
  }
  return rows;
}

std::vector<DiagResult> check_offline_perches() {
  std::vector<DiagResult> rows;
  for (const auto& entry : sorted_perches()) {
    // Worker perches are skipped by path and by id, and so are perches that are listening.
    if (home::is_worker_perch_path(entry.dir) || home::is_worker_perch(entry.id) ||
        home::is_perch_online_at(entry.dir)) {
      continue;
    }
    const char* kind = nullptr;
    switch (entry.info.state) {
      case base::PerchState::Listener:
      case base::PerchState::Live:
        kind = "self";
        break;
      case base::PerchState::Psyche:
        kind = "psyche";
        break;
      default:
        // This `continue` moves on to the next perch, so a perch in any other state gets no row.
        continue;
    }
    rows.push_back(warn(fmt::format("perch:{}", entry.id),
                        fmt::format("OFFLINE {} perch (persists per D-05)", kind)));
  }
  return rows;
}

}  // namespace yav::doctor
