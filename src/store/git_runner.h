// Running git as a child process with a time limit on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "store/git_error.h"

namespace yav::store {

/// Time limits the callers use.
inline constexpr std::chrono::milliseconds kQueryLimit{500};
inline constexpr std::chrono::milliseconds kSetupLimit{2000};
inline constexpr std::chrono::milliseconds kRemoteQueryLimit{5000};
inline constexpr std::chrono::milliseconds kTransferLimit{30000};

/// The limits of the store's git calls by kind.
struct GitLimits {
  std::chrono::milliseconds query = kQueryLimit;  ///< read-only queries
  /// Store set-up and every write (`git add`, `git commit`, worktrees): a write killed
  /// half-way loses the commit and may leave an index.lock behind.
  std::chrono::milliseconds write = kSetupLimit;
  std::chrono::milliseconds remote_query = kRemoteQueryLimit;
  std::chrono::milliseconds transfer = kTransferLimit;  ///< fetch, rebase, push
};

/// The limits in force: the defaults, or those of the innermost live `ScopedGitLimits`.
const GitLimits& git_limits();

/// While alive, the store's git calls use `limits`. For tests whose subject is what a
/// commit holds, so that they do not depend on the machine's speed; not thread-safe.
class ScopedGitLimits {
 public:
  explicit ScopedGitLimits(const GitLimits& limits);
  ~ScopedGitLimits();
  ScopedGitLimits(const ScopedGitLimits&) = delete;
  ScopedGitLimits& operator=(const ScopedGitLimits&) = delete;

 private:
  const GitLimits* previous_;
  GitLimits limits_;
};

/// Tests only: while alive, each git call asks `cut` once its program has ended, and a call
/// for which it answers true is reported as stopped at its time limit (`Timeout`), as if the
/// limit had ended it at that point. A test so cuts off exactly the step it is about, at the
/// moment it chooses, while every other call keeps a limit no machine meets. Not thread-safe.
class ScopedGitCutOff {
 public:
  explicit ScopedGitCutOff(std::function<bool()> cut);
  ~ScopedGitCutOff();
  ScopedGitCutOff(const ScopedGitCutOff&) = delete;
  ScopedGitCutOff& operator=(const ScopedGitCutOff&) = delete;

 private:
  const std::function<bool()>* previous_;
  std::function<bool()> cut_;
};

/// Environment changes for one git child: a value sets the variable, none removes it.
using GitEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// Runs `git <args…>` (git found on PATH) in its own process group. `input`, when given
/// (even empty), is written to its stdin and closed; otherwise stdin is /dev/null. Past
/// `limit` the whole group is killed and the call reports Timeout. On success: stdout
/// decoded lossily and trimmed of white space at both ends; a standard output past the
/// capture limit is an Io error, never a cut-off text.
tl::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                            const std::optional<std::string>& input,
                                            std::chrono::milliseconds limit,
                                            const GitEnv& env = {});

/// Runs `git -C <dir> <args…>` with stderr discarded; the trimmed stdout, or none for any
/// failure (not started, timed out, non-zero exit, output not valid UTF-8 or past the
/// capture limit). Made for read-only questions in a repository yav does not own: no
/// fsmonitor, no signature check and no transport run for it, whatever the repository's
/// configuration says (the commit counters below are asked the same way).
std::optional<std::string> git_output_in(const std::vector<std::string>& args,
                                         const std::filesystem::path& dir,
                                         std::chrono::milliseconds limit);

/// A count printed by git: an optional '+' then decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_git_count(std::string_view text);

/// A count of commits; none when git gave no count (no repository, no upstream, git
/// missing or failing). `timed_out` tells a query cut off at its limit, whose count is
/// unknown rather than absent.
struct GitCount {
  std::optional<std::uint64_t> count;
  bool timed_out = false;
};

/// Commits reachable from HEAD and not from `commit`, in `dir`.
GitCount commits_since_in(const std::filesystem::path& dir, std::string_view commit);
/// `commits_since_in` of the current directory.
GitCount commits_since(std::string_view commit);

/// Commits of the upstream of the current branch that HEAD lacks, in `dir`.
GitCount commits_unpulled_in(const std::filesystem::path& dir);
/// `commits_unpulled_in` of the current directory.
GitCount commits_unpulled();

/// The process's current directory, or "." when it cannot be determined.
std::filesystem::path current_dir_or_dot();

}  // namespace yav::store
