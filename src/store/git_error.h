// The failure of one git call.
#pragma once

#include <string>

namespace yav::store {

/// Why a `run_git` call failed.
struct GitError {
  enum class Kind { SpawnFailed, Timeout, Nonzero, Io };

  Kind kind = Kind::SpawnFailed;
  /// Nonzero: git's whole standard error (lossy UTF-8, untrimmed). Io: the error's text.
  std::string detail;

  static GitError spawn_failed() { return {Kind::SpawnFailed, {}}; }
  static GitError timeout() { return {Kind::Timeout, {}}; }
  static GitError nonzero(std::string stderr_text) {
    return {Kind::Nonzero, std::move(stderr_text)};
  }
  static GitError io(std::string message) { return {Kind::Io, std::move(message)}; }

  /// The text shown to users and stored as a failure reason.
  std::string display() const;
  /// A developer's rendering naming the variant and its field; never shown to users.
  std::string debug() const;
};

}  // namespace yav::store
