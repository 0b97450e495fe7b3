// git calls made on the store's own repositories: confined to the store, independent of
// the user's git configuration for signing, hooks and identity, and never running a program
// that the store's repository configuration names.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/fs_quiet.h"
#include "store/git_error.h"
#include "store/git_runner.h"

namespace yav::store {

/// The identity of every store commit.
inline constexpr const char* kStoreIdentityName = "qvl-bootstrap";
inline constexpr const char* kStoreIdentityEmail = "qvl-bootstrap@local.invalid";

/// The environment of a store git call: no inherited repository or identity variables,
/// discovery never climbs above the store's root, no credential prompt, and transports
/// limited to https and ssh (`GIT_ALLOW_PROTOCOL`, which no configuration overrides): no
/// `ext::`, no other remote helper, no local or file remote.
GitEnv store_git_env();

/// Why git must not run with the configuration `listing` shows, or none. `listing` is the
/// output of `git config --list --show-scope --show-origin -z`; only what the repository's
/// own files say counts (scopes "local" and "worktree", files they include too): a key that
/// makes git run a program of its choosing (filter, diff and merge drivers, textconv,
/// credential helpers, ssh and proxy commands, editors, pagers, signing programs, remote
/// helpers and upload/receive-pack commands, trailer commands) or reads configuration from
/// elsewhere (`include`, `includeIf`). The user's system and global settings are git's and
/// theirs. Keys that the store's `-c` settings override anyway (`core.fsmonitor`,
/// `core.hooksPath`, signing) are not refused.
std::optional<std::string> config_refusal(std::string_view listing);

/// `config_refusal` of the configuration git reads in `dir` (one of the store's
/// repositories), for the doctor; none also when git cannot be asked.
std::optional<std::string> repository_config_refusal(const std::filesystem::path& dir);

/// The files git reads a repository's own configuration from when run with `where` (git's
/// leading options), found the way git finds them: `<dir>/.git` (a folder, or a file naming
/// the worktree's administrative folder, absolute or relative to `<dir>`), else `<dir>`
/// itself as a bare repository; then its `commondir`. None when `where` is not one absolute
/// "-C" folder holding a repository.
std::optional<std::vector<std::filesystem::path>> repository_config_files(
    const std::vector<std::string>& where);

/// The configuration checks of one long-lived caller (the Psyche wrapper), kept between its
/// store git calls: a repository found harmless is not asked again while none of the files
/// git reads its own configuration from (the common and the worktree `config`, their
/// `config.worktree`, the `.git` link and `commondir` that lead to them) changed since the
/// check. A check taken while one of them was under 2 s old is not kept, so a rewrite in
/// the same tick of the file system's clock is never taken for no change.
class GitConfigChecks {
 public:
  struct Entry {
    std::vector<std::string> where;  // the "-C"/"-c" options of the checked calls
    std::vector<std::filesystem::path> files;
    std::vector<platform::FileIdentity> identities;
  };

  /// True when `where` was found harmless and its configuration files are as they were.
  bool still_harmless(const std::vector<std::string>& where) const;
  /// Keeps `entry`, replacing an earlier one for the same options.
  void keep(Entry entry);

 private:
  std::vector<Entry> entries_;
};

/// `run_git` with the store's configuration overrides in front of `args` (no signing, no
/// hooks, no fsmonitor, no signature display, no user ignore file, bare repositories
/// allowed, the store's own identity) and `store_git_env`. First asks git which
/// configuration it would read there (`args`' leading "-C"/"-c" options kept) and refuses
/// the call, as a Nonzero error saying why, when `config_refusal` finds a program-running
/// key in the repository's own configuration. With `checks`, a repository found harmless
/// there before and unchanged since is not asked again.
tl::expected<std::string, GitError> run_store_git(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input,
                                                  std::chrono::milliseconds limit,
                                                  const GitEnv& extra_env = {},
                                                  GitConfigChecks* checks = nullptr);

/// True when `<worktree>/.git` exists, so that git run there acts on that worktree only.
bool has_git_marker(const std::filesystem::path& worktree);

}  // namespace yav::store
