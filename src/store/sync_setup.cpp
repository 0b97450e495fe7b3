#include "store/sync_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

#include "base/print.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/sync_settings.h"
#include "platform/console_text.h"
#include "platform/utf8_path.h"
#include "store/gh_client.h"
#include "store/remote_sync.h"
#include "store/remote_url.h"
#include "store/seed.h"
#include "store/store_git.h"
#include "store/worktree_list.h"
#include "store/worktree_lock.h"

namespace yav::store {

namespace {

std::string gh_failure_text(const GhOutcome& outcome) {
  // A flood is cut off at the capture limit and then runs into the time limit: it is the
  // flood that says what happened.
  if (outcome.capped) return "gh printed far more than any answer holds; it was cut off";
  if (outcome.timed_out) return "gh did not answer in time";
  const auto err = base::trim_white_space(outcome.err);
  if (!err.empty()) return std::string(err);
  const auto out = base::trim_white_space(outcome.out);
  if (!out.empty()) return std::string(out);
  return fmt::format("gh exited with status {}", outcome.exit_code);
}

// gh lists the classic token's scopes as "Token scopes: 'gist', 'read:org', 'repo'". A
// token listed without "repo" cannot create a private repository; a token whose scopes
// are not listed (fine-grained, or from GH_TOKEN) is given the benefit of the doubt, and
// the creation then says what is wrong.
bool lacks_repo_scope(const GhOutcome& status) {
  for (const std::string* text : {&status.out, &status.err}) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find("Token scopes:");
      if (at == std::string::npos) continue;
      return line.find("'repo'", at) == std::string::npos;
    }
  }
  return false;
}

// The clone URL of the sync repository on the signed-in account, or none when it does not
// exist (or cannot be seen).
std::optional<std::string> view_repo_url(const GhLimits& limits, GhOutcome* outcome) {
  *outcome = run_gh({"repo", "view", std::string(kSyncRepoName), "--json", "url", "--jq", ".url"},
                    limits.remote);
  if (!outcome->ok()) return std::nullopt;
  // Whether sync may use it is for `remote_url_refusal` to say.
  std::string url(base::trim_white_space(outcome->out));
  if (url.empty()) return std::nullopt;
  if (!url.ends_with(".git")) url += ".git";
  return url;
}

tl::expected<std::string, SyncError> find_or_create_repo(const GhLimits& limits) {
  GhOutcome viewed;
  if (auto url = view_repo_url(limits, &viewed)) return *url;
  const GhOutcome created = run_gh({"repo", "create", std::string(kSyncRepoName), "--private",
                                    "--description", "Psyche context sync for the QVL plugin"},
                                   limits.remote);
  if (!created.ok()) {
    // Created meanwhile by another set-up: use it.
    if (auto url = view_repo_url(limits, &viewed)) return *url;
    return tl::unexpected(SyncError::repo_create_failed(gh_failure_text(created)));
  }
  if (auto url = view_repo_url(limits, &viewed)) return *url;
  return tl::unexpected(SyncError::repo_create_failed(gh_failure_text(viewed)));
}

// A call that gh itself could not answer: it hung, or printed without end until it was cut
// off. Its own answer (a non-zero exit) is for the caller to read.
bool unanswered(const GhOutcome& outcome) {
  return outcome.started && (outcome.timed_out || outcome.capped);
}

SyncError unusable(std::string_view call, const GhOutcome& outcome) {
  return SyncError::gh_unusable(fmt::format("`gh {}`: {}", call, gh_failure_text(outcome)));
}

tl::expected<std::string, GitError> git_in_dir(const std::filesystem::path& dir,
                                               std::vector<std::string> args,
                                               std::chrono::milliseconds limit) {
  args.insert(args.begin(), {"-C", base::decode_lossy(platform::utf8_of(dir))});
  return run_store_git(args, std::nullopt, limit);
}

// "origin" of the seed, which its linked worktrees share, names `url` afterwards.
tl::expected<void, GitError> point_origin(const std::filesystem::path& seed,
                                          const std::string& url) {
  // A write of the seed's configuration: under its lock, as every one is, or none.
  const auto held = lock_worktree(seed);
  if (!held) return tl::unexpected(GitError::io(held.error().display()));
  auto current = git_in_dir(seed, {"remote", "get-url", "origin"}, kRemoteQueryLimit);
  if (current && *current == url) return {};
  auto changed = current
                     ? git_in_dir(seed, {"remote", "set-url", "origin", url}, kRemoteQueryLimit)
                     : git_in_dir(seed, {"remote", "add", "--", "origin", url}, kRemoteQueryLimit);
  if (!changed) return tl::unexpected(changed.error());
  return {};
}

// Pushes every local branch the remote does not have yet. Branches it has already are
// left to the ordinary pull and push of sync, which merge the two sides.
tl::expected<void, GitError> seed_remote(const std::filesystem::path& seed) {
  auto remote = git_in_dir(seed, {"ls-remote", "--heads", "origin"}, kTransferLimit);
  if (!remote) return tl::unexpected(remote.error());
  std::set<std::string> present;
  std::istringstream in(*remote);
  for (std::string line; std::getline(in, line);) {
    const auto ref = line.find("refs/heads/");
    if (ref != std::string::npos)
      present.emplace(base::trim_white_space(std::string_view(line).substr(ref + 11)));
  }
  auto local = list_local_branches(seed);
  if (!local) return tl::unexpected(local.error());
  std::vector<std::string> push{"push", "origin"};
  for (const auto& branch : *local)
    if (!present.contains(branch))
      push.push_back(fmt::format("refs/heads/{0}:refs/heads/{0}", branch));
  if (push.size() == 2) return {};
  auto pushed = git_in_dir(seed, push, kTransferLimit);
  if (!pushed) return tl::unexpected(pushed.error());
  return {};
}

}  // namespace

std::string SyncError::display() const {
  switch (kind) {
    case Kind::GhMissing:
      return "gh CLI not found on PATH";
    case Kind::GhAuthMissing:
      return "gh CLI is not authenticated";
    case Kind::ScopeFallbackToBrowser:
      return "gh token missing 'repo' scope \u2014 create the repo via browser";
    case Kind::RepoCreateFailed:
      return fmt::format("gh repo create failed: {}", base::trim_white_space(text));
    case Kind::GitFailed:
      return fmt::format("git push failed during seeding: {}", git.display());
    case Kind::Io:
      return fmt::format("settings.json write failed: {}", text);
    case Kind::GhUnusable:
      return fmt::format("gh gave no usable answer: {}", text);
  }
  return {};
}

std::string SyncError::debug() const {
  switch (kind) {
    case Kind::GhMissing:
      return "GhMissing";
    case Kind::GhAuthMissing:
      return "GhAuthMissing";
    case Kind::ScopeFallbackToBrowser:
      return "ScopeFallbackToBrowser";
    case Kind::RepoCreateFailed:
      return fmt::format("RepoCreateFailed({})", text);
    case Kind::GitFailed:
      return fmt::format("GitFailed({})", git.debug());
    case Kind::Io:
      return fmt::format("Io({})", text);
    case Kind::GhUnusable:
      return fmt::format("GhUnusable({})", text);
  }
  return {};
}

tl::expected<std::string, SyncError> accept_flow(const GhLimits& limits) {
  const GhOutcome version = run_gh({"--version"}, limits.local);
  if (!version.started) return tl::unexpected(SyncError::gh_missing());
  if (!version.ok()) return tl::unexpected(unusable("--version", version));
  const GhOutcome status = run_gh({"auth", "status"}, limits.local);
  if (unanswered(status)) return tl::unexpected(unusable("auth status", status));
  if (!status.ok()) return tl::unexpected(SyncError::gh_auth_missing());
  if (lacks_repo_scope(status)) return tl::unexpected(SyncError::scope_fallback_to_browser());

  auto url = find_or_create_repo(limits);
  if (!url) return tl::unexpected(url.error());
  if (auto refused = remote_url_refusal(*url))
    return tl::unexpected(SyncError::gh_unusable(fmt::format("`gh repo view`: {}", *refused)));

  auto seed = ensure_seed();
  if (!seed) return tl::unexpected(SyncError::git_failed(GitError::io(seed.error().display())));
  if (auto pointed = point_origin(*seed, *url); !pointed)
    return tl::unexpected(SyncError::git_failed(pointed.error()));
  // The seed's own settings could still send the push elsewhere (a push URL, a rewrite).
  if (auto refused = origin_refusal(*seed))
    return tl::unexpected(SyncError::git_failed(GitError::nonzero(*refused)));
  if (auto seeded = seed_remote(*seed); !seeded)
    return tl::unexpected(SyncError::git_failed(seeded.error()));

  home::SyncSettings record = home::read_sync_settings();
  record.state = home::SyncState::Enabled;
  record.remote_url = *url;
  record.consecutive_failures = 0;
  record.last_failure_ts.reset();
  record.last_failure_reason.reset();
  record.next_retry_after_ts.reset();
  if (auto written = home::write_sync_settings(record); !written)
    return tl::unexpected(SyncError::io(written.error().message()));
  return *url;
}

bool run_disable() {
  home::SyncSettings record = home::read_sync_settings();
  record.state = home::SyncState::Failing;
  record.last_failure_reason = "user-disabled";
  record.last_failure_ts = base::now_iso_utc();
  record.consecutive_failures = 0;
  record.next_retry_after_ts.reset();
  // Saying "disabled" when the record was not written would leave sync running behind the
  // user's back.
  if (auto written = home::write_sync_settings(record); !written) {
    base::print(stderr, "sync not disabled: {}\n", written.error().message());
    return false;
  }
  platform::write_text(
      stdout,
      "sync disabled; doctor will report state=failing. Re-run /qvl:psyche-sync-setup without "
      "--disable to re-enable.\n");
  (void)platform::flush_text(stdout);
  return true;
}

}  // namespace yav::store
