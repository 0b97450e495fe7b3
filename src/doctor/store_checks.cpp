/*
 * Builds the doctor's rows about the history store and its sync. check_tracked_layout turns one
 * store::doctor_status snapshot into rows: the seed, each worktree's state, each agent's last
 * activity and path, and the orphan worktrees, which it prunes under the seed's lock when fix is
 * set. It then adds the leftover echo-input row. check_sync_status reads the sync settings once
 * and renders their state. From there an Unset state probes for a half-done setup, an Enabled
 * state gives one row per worktree when sync is failing or backing off, and every other state
 * stops after the state row.
 */
#include "doctor/store_checks.h"

#include <fmt/format.h>

#include "base/time_text.h"
#include "base/utf8.h"
#include "home/echo_input.h"
#include "home/layout.h"
#include "home/sync_settings.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/store_git.h"
#include "store/store_health.h"
#include "store/tracked_identity.h"
#include "store/worktree_list.h"
#include "store/worktree_lock.h"

namespace yav::doctor {

namespace fs = std::filesystem;

namespace {

// The text of a path for a row or a git argument: its UTF-8 form passed through
// base::decode_lossy.
std::string native_text(const fs::path& path) {
  return base::decode_lossy(platform::utf8_of(path));
}

// The row is named "tracked:<scope>:<name>", and any scope other than Agent reads "project". Only
// Dirty warns: a worktree with 3 modified files gives "dirty (3 modified)" as Warn, while a
// LocalOnly one with 2 gives "2 local" and still passes.
DiagResult worktree_row(const store::WorktreeRow& row) {
  const char* scope = row.scope == store::HealthScope::Agent ? "agent" : "project";
  std::string state;
  DiagStatus status = DiagStatus::Pass;
  switch (row.state.kind) {
    case store::WorktreeState::Kind::Clean:
      state = "clean";
      break;
    case store::WorktreeState::Kind::Dirty:
      state = fmt::format("dirty ({} modified)", row.state.count);
      status = DiagStatus::Warn;
      break;
    case store::WorktreeState::Kind::LocalOnly:
      state = fmt::format("{} local", row.state.count);
      break;
  }
  return {fmt::format("tracked:{}:{}", scope, row.name),
          fmt::format("{} → {} → {}", row.name, row.branch, state), status};
}

// These two reasons make an Enabled sync's branch rows Fail even when no back-off is pending.
bool hard_stop(const std::optional<std::string>& reason) {
  return reason && (*reason == "user-disabled" || *reason == "remote-404");
}

// Failing leaves the switch and is worded by last_failure_reason. Only Unset warns, every Failing
// state fails, and the other states pass.
DiagResult state_row(const home::SyncSettings& s) {
  using home::SyncState;
  switch (s.state) {
    case SyncState::Unset:
      return warn("sync", "not configured — run /psyche-sync-setup to enable cross-machine sync");
    case SyncState::Enabled:
      return pass("sync", fmt::format("enabled; remote={}", s.remote_url.value_or("-")));
    case SyncState::Declined:
      return pass("sync", "declined — user opted out (re-run /psyche-sync-setup to override)");
    case SyncState::RemindLater:
      return pass("sync", fmt::format("remind-later; next prompt after {}",
                                      s.remind_after_ts.value_or("(unset)")));
    case SyncState::Failing:
      break;
  }
  if (s.last_failure_reason == "user-disabled") {
    return fail("sync", "disabled by user (re-run /psyche-sync-setup without --disable to re-enable)");
  }
  if (s.last_failure_reason == "remote-404") {
    return fail("sync",
                "FAILING (remote-404 — repo gone or never created); run /psyche-sync-setup to "
                "re-create remote");
  }
  return fail("sync", fmt::format("FAILING ({}); re-run /psyche-sync-setup if persistent",
                                  s.last_failure_reason.value_or("(unknown)")));
}

// Excerpt files that a killed echo commune left in the store; only --fix removes them.
std::optional<DiagResult> echo_input_row(bool fix) {
  // Counted before any removal, so the fix branch reports what the removal returns rather than
  // this count.
  const std::size_t found = home::leftover_echo_inputs().size();
  if (found == 0) return std::nullopt;
  if (!fix) {
    return warn("tracked", fmt::format("{} echo-input file(s) left by a stopped echo commune "
                                       "(run --fix to remove)",
                                       found));
  }
  return pass("tracked", fmt::format("removed {} leftover echo-input file(s)",
                                     home::remove_leftover_echo_inputs()));
}

std::vector<DiagResult> tracked_layout_rows(bool fix) {
  const store::DoctorStatus status = store::doctor_status();
  // Without git, nothing else about the store is checked, and the single row says so.
  if (status.git_missing) {
    return {fail("tracked", "git missing -- tracked-dir not versioned (commune/signoff still functional)")};
  }
  // An uninitialized seed is normal, not a fault, so it passes alone.
  if (!status.seed_initialized) {
    return {pass("tracked", "not yet initialized (will auto-init on first commune/signoff)")};
  }
  const fs::path seed = home::seed_path();
  std::vector<DiagResult> rows;
  // Every git call in the store is refused meanwhile, so what follows shows little.
  if (auto refused = store::repository_config_refusal(seed))
    rows.push_back(fail("tracked", *refused));
  for (const auto& row : status.rows) {
    // The Bare row stands for the seed itself and gets no state row of its own.
    if (row.scope == store::HealthScope::Bare) {
      rows.push_back(pass("tracked", fmt::format("seed initialized at {}", native_text(seed))));
      continue;
    }
    rows.push_back(worktree_row(row));
    if (row.scope != store::HealthScope::Agent) continue;
    auto summary = store::read_tracked_agent_info_or_fallback(row.name);
    auto path = home::agent_worktree_path(row.name);
    // An agent whose info or worktree path cannot be found keeps only its state row.
    if (!summary || !path) continue;
    rows.push_back(pass("tracked", fmt::format("  last_started={}, last_machine={}, last_project={}",
                                               summary->last_started, summary->last_machine_name,
                                               summary->last_project_name.value_or("-"))));
    rows.push_back(pass("tracked", fmt::format("  path={}", native_text(*path / "info.json"))));
  }
  for (const auto& name : status.orphans) {
    rows.push_back(
        warn("tracked", fmt::format("orphan worktree at seed/worktrees/{} (run --fix to prune)", name)));
  }
  // Nothing is pruned without fix or when no orphans were seen.
  if (fix && !status.orphans.empty()) {
    // Under the seed's lock, so no worktree being added meanwhile is taken for an orphan.
    const auto held = store::lock_worktree(seed);
    // It starts as an error holding the lock's failure, so a lock that cannot be taken reports as
    // "prune failed: <lock error>" and git is never run.
    tl::expected<std::string, store::GitError> pruned =
        tl::unexpected(store::GitError::io(held ? "" : held.error().display()));
    if (held) {
      pruned = store::run_store_git({"-C", native_text(seed), "worktree", "prune", "--expire=now"},
                                    std::nullopt, store::git_limits().query);
    }
    // The count shown is the orphans seen before the prune, not anything git reports.
    rows.push_back(pruned ? pass("tracked", fmt::format("pruned {} orphan worktree(s)",
                                                        status.orphans.size()))
                          : warn("tracked", fmt::format("prune failed: {}", pruned.error().display())));
  }
  return rows;
}

}  // namespace

std::vector<DiagResult> check_tracked_layout(bool fix) {
  std::vector<DiagResult> rows = tracked_layout_rows(fix);
  if (auto row = echo_input_row(fix)) rows.push_back(std::move(*row));
  return rows;
}

std::optional<DiagResult> probe_partial_sync(const fs::path& seed) {
  auto url = store::git_output_in(
      {"config", "--file", native_text(seed / "config"), "--get", "remote.origin.url"}, seed,
      std::chrono::milliseconds(500));
  // A failed config read and a blank URL both mean no origin, so no row is added.
  if (!url || base::trim_white_space(*url).empty()) return std::nullopt;
  // Asked like every other call in the store: only an https or ssh remote is reached.
  auto remote = store::run_store_git({"-C", native_text(seed), "ls-remote", "origin"}, std::nullopt,
                                     std::chrono::seconds(2));
  // Both outcomes warn: a failing ls-remote leaves the remote unverified, while an answer means
  // the remote exists but the settings never recorded it.
  if (!remote) {
    return warn("sync:partial",
                "origin configured locally, remote unverified — re-run /qvl:psyche-sync-setup to "
                "converge.");
  }
  return warn("sync:partial",
              "partial setup — origin configured but sync state=Unset (accept_flow likely failed "
              "at settings write); re-run /qvl:psyche-sync-setup to converge.");
}

std::vector<DiagResult> check_sync_status() {
  const home::SyncSettings s = home::read_sync_settings();
  std::vector<DiagResult> rows{state_row(s)};
  if (s.recovered_aborts != 0) {
    rows.push_back(warn("sync:recovered-aborts",
                        fmt::format("{} stale rebase state(s) auto-recovered since last enable — "
                                    "persistent breakage may indicate disk/permissions issue",
                                    s.recovered_aborts)));
  }
  // Only an Unset state is probed for a partial setup, and states other than Enabled end after the
  // state row.
  if (s.state == home::SyncState::Unset) {
    if (auto partial = probe_partial_sync(home::seed_path())) rows.push_back(std::move(*partial));
    return rows;
  }
  if (s.state != home::SyncState::Enabled) return rows;
  const std::string now = base::now_iso_utc();
  // The timestamps are compared as text, which orders them by time only when both share
  // now_iso_utc's format.
  const bool backoff = s.next_retry_after_ts && now < *s.next_retry_after_ts;
  // A sync with no pending back-off and no failures gets one pass row instead of a row per branch.
  if (!backoff && s.consecutive_failures == 0) {
    rows.push_back(pass("sync:branches", "all branches clean"));
    return rows;
  }
  // For example, 2 consecutive failures with the retry time already past and a reason of "timeout"
  // give Warn, while any pending retry time gives Fail.
  const DiagStatus status =
      backoff || hard_stop(s.last_failure_reason) ? DiagStatus::Fail : DiagStatus::Warn;
  const std::string detail = fmt::format("last-ok={} last-err={} retry-after={}",
                                         s.acked_ts.value_or("-"),
                                         s.last_failure_reason.value_or("-"),
                                         s.next_retry_after_ts.value_or("-"));
  // Every worktree gets the same detail and status, because the settings hold one failure record
  // for the whole sync, not one per branch.
  for (const auto& dir : store::enumerate_worktrees()) {
    // The scope is the folder the worktree sits in, never a word anywhere in the home's path.
    const bool agent = platform::utf8_of(dir.parent_path().filename()) == "agents";
    const std::string leaf = platform::utf8_of(dir.filename());
    // An agent worktree "x" becomes "a-x" and a project worktree "x" becomes "p-x". An empty leaf,
    // or one that is not valid UTF-8, shows as "?".
    const std::string branch = leaf.empty() || !base::is_valid_utf8(leaf)
                                   ? std::string("?")
                                   : fmt::format("{}-{}", agent ? "a" : "p", leaf);
    rows.push_back({fmt::format("sync:{}:{}", agent ? "agent" : "project", branch), detail, status});
  }
  return rows;
}

}  // namespace yav::doctor
