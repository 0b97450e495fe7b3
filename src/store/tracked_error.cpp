/*
 * Renders TrackedError for users and developers and maps git failures onto TrackedError kinds; a
 * process-wide flag makes the git-missing warning print at most once.
 */
#include "store/tracked_error.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>

#include "platform/console_text.h"

namespace yav::store {

namespace {
// Shared by every thread of the process; starts false and is set once, by the first SpawnFailed
// mapping.
std::atomic<bool> g_git_missing_warned{false};
}  // namespace

std::string TrackedError::display() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "git unavailable \u2014 tracked-dir not versioned";
    case Kind::GitFailed:
      return fmt::format("git failed: {}", detail);
    case Kind::Io:
      return fmt::format("io error: {}", detail);
    case Kind::InvalidId:
      return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", detail);
    case Kind::WorktreeFailed:
      return fmt::format("worktree add failed: {}", detail);
    case Kind::InvalidTrigger:
      return fmt::format("invalid trigger: {} (must be one of boot|pulse|commune|signoff)", detail);
  }
  return {};
}

std::string TrackedError::debug() const {
  switch (kind) {
    case Kind::GitUnavailable:
      return "GitUnavailable";
    case Kind::GitFailed:
      // The {:?} form quotes and escapes the detail, unlike display.
      return fmt::format("GitFailed({:?})", detail);
    case Kind::Io:
      return fmt::format("Io({:?})", detail);
    case Kind::InvalidId:
      return fmt::format("InvalidId({:?})", detail);
    case Kind::WorktreeFailed:
      return fmt::format("WorktreeFailed({:?})", detail);
    case Kind::InvalidTrigger:
      return fmt::format("InvalidTrigger({:?})", detail);
  }
  return {};
}

TrackedError map_git_error(const GitError& error) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      // exchange returns the previous value, so only the first caller sees false and prints; later
      // calls still return git_unavailable without the warning.
      if (!g_git_missing_warned.exchange(true)) {
        platform::write_text(
            stderr,
            "WARNING: git unavailable \u2014 tracked-dir not versioned (commune/signoff still "
            "functional)\n");
      }
      return TrackedError::git_unavailable();
    case GitError::Kind::Timeout:
      // A timeout carries no detail of its own, so a fixed text stands in its place.
      return TrackedError::git_failed("git timed out");
    case GitError::Kind::Nonzero:
      return TrackedError::git_failed(error.detail);
    case GitError::Kind::Io:
      return TrackedError::io(error.detail);
  }
  // A kind outside the enum falls back to Io with the error's detail.
  return TrackedError::io(error.detail);
}

}  // namespace yav::store
