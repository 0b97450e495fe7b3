// Switching sync of the history store on (creating and seeding the remote with `gh` and
// git) and off.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "store/git_error.h"

namespace yav::store {

/// The private repository the set-up creates on the user's GitHub account.
inline constexpr std::string_view kSyncRepoName = "qvl-agent-storage";

/// Why the set-up did not switch sync on.
struct SyncError {
  enum class Kind {
    GhMissing,
    GhAuthMissing,
    ScopeFallbackToBrowser,
    RepoCreateFailed,
    GitFailed,
    Io,
    GhUnusable
  };

  Kind kind = Kind::GhMissing;
  /// RepoCreateFailed: gh's message; Io: the error's text; GhUnusable: what went wrong.
  std::string text;
  /// GitFailed: the failed git call.
  GitError git;

  static SyncError gh_missing() { return {Kind::GhMissing, {}, {}}; }
  static SyncError gh_auth_missing() { return {Kind::GhAuthMissing, {}, {}}; }
  static SyncError scope_fallback_to_browser() { return {Kind::ScopeFallbackToBrowser, {}, {}}; }
  static SyncError repo_create_failed(std::string text) {
    return {Kind::RepoCreateFailed, std::move(text), {}};
  }
  static SyncError git_failed(GitError error) { return {Kind::GitFailed, {}, std::move(error)}; }
  static SyncError io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  /// `gh` ran but gave no answer the set-up can use (it hung, printed without end, or named
  /// a remote sync does not accept): not the same as a missing or signed-out `gh`.
  static SyncError gh_unusable(std::string text) { return {Kind::GhUnusable, std::move(text), {}}; }

  /// The text shown to the user, e.g. "gh CLI not found on PATH".
  std::string display() const;
  /// The variant's name, with its payload in parentheses for the last four.
  std::string debug() const;
};

/// Time limits of the `gh` calls of the set-up.
struct GhLimits {
  std::chrono::milliseconds local{15000};   ///< `--version`, `auth status`
  std::chrono::milliseconds remote{60000};  ///< `repo view`, `repo create`
};

/// Switches sync on and converges when run again: checks that `gh` runs and is signed in
/// with the "repo" scope, finds or creates the private repository `kSyncRepoName`, checks
/// its URL (`remote_url_refusal`), points the seed's "origin" at it, pushes every local branch the
/// remote lacks, and writes the sync record last (`enabled`, `remote_url`, failure record cleared).
/// Returns the remote's clone URL.
tl::expected<std::string, SyncError> accept_flow(const GhLimits& limits = {});

/// Switches sync off: state `failing`, reason "user-disabled", failure time now, count 0,
/// no gate; every other field kept. Prints its one line on standard output; when the record
/// cannot be written, says why on standard error instead and returns false.
bool run_disable();

}  // namespace yav::store
