// Running git as a child process with a time limit on every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

/// Environment changes for one git child: a value sets the variable, none removes it.
using GitEnv = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// Runs `git <args…>` (git found on PATH) in its own process group. `input`, when given
/// (even empty), is written to its stdin and closed; otherwise stdin is /dev/null. Past
/// `limit` the whole group is killed and the call reports Timeout. On success: stdout
/// decoded lossily and trimmed of white space at both ends.
tl::expected<std::string, GitError> run_git(const std::vector<std::string>& args,
                                            const std::optional<std::string>& input,
                                            std::chrono::milliseconds limit,
                                            const GitEnv& env = {});

/// Runs `git -C <dir> <args…>` with stderr discarded; the trimmed stdout, or none for any
/// failure (not started, timed out, non-zero exit, output not valid UTF-8).
std::optional<std::string> git_output_in(const std::vector<std::string>& args,
                                         const std::filesystem::path& dir,
                                         std::chrono::milliseconds limit);

/// A count printed by git: an optional '+' then decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_git_count(std::string_view text);

/// Commits reachable from HEAD and not from `commit`, in `dir`.
std::optional<std::uint64_t> commits_since_in(const std::filesystem::path& dir,
                                              std::string_view commit);
/// `commits_since_in` of the current directory.
std::optional<std::uint64_t> commits_since(std::string_view commit);

/// Commits of the upstream of the current branch that HEAD lacks, in `dir`.
std::optional<std::uint64_t> commits_unpulled_in(const std::filesystem::path& dir);
/// `commits_unpulled_in` of the current directory.
std::optional<std::uint64_t> commits_unpulled();

/// The process's current directory, or "." when it cannot be determined.
std::filesystem::path current_dir_or_dot();

}  // namespace yav::store
