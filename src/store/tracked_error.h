// The error of every history-store operation.
#pragma once

#include <string>

#include "store/git_error.h"

namespace yav::store {

/// Why a history-store operation failed.
struct TrackedError {
  enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };

  Kind kind = Kind::GitUnavailable;
  /// GitFailed / WorktreeFailed: git's stderr or a time-limit text; Io: the error's text;
  /// InvalidId / InvalidTrigger: the rejected text.
  std::string detail;

  static TrackedError git_unavailable() { return {Kind::GitUnavailable, {}}; }
  static TrackedError git_failed(std::string text) { return {Kind::GitFailed, std::move(text)}; }
  static TrackedError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id)}; }
  static TrackedError worktree_failed(std::string text) {
    return {Kind::WorktreeFailed, std::move(text)};
  }
  static TrackedError invalid_trigger(std::string trigger) {
    return {Kind::InvalidTrigger, std::move(trigger)};
  }

  /// The text callers put in their messages.
  std::string display() const;
  /// The variant name and its payload in parentheses.
  std::string debug() const;
};

/// Maps a git runner failure. SpawnFailed becomes GitUnavailable and prints, once per
/// process, "WARNING: git unavailable — tracked-dir not versioned (commune/signoff still
/// functional)".
TrackedError map_git_error(const GitError& error);

}  // namespace yav::store
