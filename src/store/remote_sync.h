// Mirroring of the store's branches to the remote "origin", with failure tracking and
// back-off kept in the sync record. Silent: outcomes go to the record, never to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "home/sync_settings.h"
#include "store/git_error.h"

namespace yav::store {

/// Registers "origin" (the record's `remote_url`) in the worktree when sync is enabled and
/// the worktree has none. An existing "origin" is never changed. A `remote_url` that
/// `remote_url_refusal` refuses is never registered: sync stops (`refuse_remote`). An error
/// when the remote should have been added and was not: the seed's lock not had within its
/// wait (nothing is written then), or git's failure.
tl::expected<void, GitError> maybe_add_origin(const std::filesystem::path& worktree);

/// Why sync must not talk to the worktree's "origin": a fetch or push URL, as git resolves
/// it (its `insteadOf` rewriting applied), that `remote_url_refusal` refuses. None when
/// origin is acceptable, or absent (the fetch then fails on its own).
std::optional<std::string> origin_refusal(const std::filesystem::path& worktree);

/// Stops sync for a remote it must not use: state `failing`, the refusal as the reason, the
/// failure time now. The set-up switches it on again.
void refuse_remote(const std::string& refusal);

/// After a successful commit: unless sync is off or backing off, or origin is refused
/// (`origin_refusal`), pulls the branch and pushes it, recording the push's outcome. Called while
/// this thread holds the worktree's lock, it runs once the lock is released instead, so no writer
/// waits for the network.
void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree);

/// What a pull does when another process is pulling the same branch.
enum class PullWhenBusy {
  Wait,  ///< wait for it (at most `kPullLockWait`), then pull
  Skip,  ///< leave the branch to it and return at once
};

/// How long a pull waits for another pull of its branch: longer than one whole pull.
inline constexpr std::chrono::milliseconds kPullLockWait{150000};

/// Aborts a stale rebase (counted, before the fetch, so it is undone also when the fetch
/// fails), fetches the branch, then, under the worktree's lock: commits what writers left
/// uncommitted (all but `sessions.log` and temporary files), and takes the
/// remote's commits in. When both sides moved on, the local commits are replayed onto
/// "origin/<branch>" in a scratch checkout outside the lock (local commits win conflicting
/// hunks) and the branch then moves to the result; no file ever leaves the worktree and
/// nothing is stashed, so readers and writers keep finding the stored files. Only the files
/// the remote changed are rewritten; one with uncommitted changes stops the pull untouched.
/// The outcome of taking the remote in is recorded; a failed fetch is not. Checks no gate.
/// Pulls of one branch never run at once (a lock under `<tracked>/.pull-locks/`); a pull
/// that finds the branch busy and may not wait returns an Io error without any git call.
tl::expected<void, GitError> pull_worktree(std::string_view branch,
                                           const std::filesystem::path& worktree,
                                           PullWhenBusy when_busy = PullWhenBusy::Wait);

/// Aborts a rebase left in the worktree and counts it; true when there was one.
bool abort_stale_rebase(const std::filesystem::path& worktree);

/// True when the git directory named by the worktree's `.git` file holds a rebase state.
bool rebase_state_in_gitdir(const std::filesystem::path& worktree);

/// Adds one to the record's `recovered_aborts` (saturating).
void bump_recovered_aborts();

/// Records the outcome of one remote operation in the sync record.
void classify(const std::optional<GitError>& failure);

/// The record after an outcome at `now`: success clears the failure fields; a missing
/// remote repository turns the state to failing; any other failure counts up and closes
/// the gate.
home::SyncSettings apply_outcome(home::SyncSettings record, const std::optional<GitError>& failure,
                                 const std::string& now);

/// The reason stored for a failure: "remote-404", "spawn-failed", "timeout",
/// "nonzero: <stderr trimmed>" or "io: <text>".
std::string failure_reason(const GitError& error);

/// The back-off after the n-th failure in a row: 60, 300, 900, 3600, 21600, then 86400 s.
std::int64_t next_delay(std::uint32_t failures);

/// `now` (RFC 3339) plus `seconds`, in the UTC now form; `now` unchanged when it does not
/// parse.
std::string next_retry_ts(std::string_view now, std::int64_t seconds);

/// True while `now` sorts (byte-wise) before the record's `next_retry_after_ts`.
bool is_backoff_active(const home::SyncSettings& record, std::string_view now);

/// Seconds since the Unix epoch of an RFC 3339 date-time ("T", "t" or a blank between date
/// and time, optional fraction, "Z"/"z" or a "+HH:MM"/"-HH:MM" offset); none otherwise.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace yav::store
