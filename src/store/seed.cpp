#include "store/seed.h"

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <system_error>

#include "base/atomic_write.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "platform/utf8_path.h"
#include "store/legacy_migration.h"
#include "store/store_git.h"
#include "store/worktree_lock.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

std::string read_small_file(const fs::path& path) {
  return base::read_file(path).value_or(std::string());
}

tl::expected<std::string, TrackedError> seed_step(const std::vector<std::string>& args,
                                                  const std::optional<std::string>& input = {}) {
  auto out = run_store_git(args, input, git_limits().write);
  if (!out) return tl::unexpected(map_git_error(out.error()));
  return *out;
}

// The bootstrap commit: empty tree, fixed identity and dates, so every machine makes the
// same commit id and their stores share `main`.
tl::expected<std::string, TrackedError> bootstrap_commit(const std::string& seed,
                                                         const std::string& tree) {
  const GitEnv env{
      {"GIT_AUTHOR_NAME", kStoreIdentityName},        {"GIT_AUTHOR_EMAIL", kStoreIdentityEmail},
      {"GIT_COMMITTER_NAME", kStoreIdentityName},     {"GIT_COMMITTER_EMAIL", kStoreIdentityEmail},
      {"GIT_COMMITTER_DATE", "1970-01-01T00:00:00Z"}, {"GIT_AUTHOR_DATE", "1970-01-01T00:00:00Z"}};
  // A commit encoding from the user's configuration would add a header and change the id.
  auto out = run_store_git(
      {"-c", "i18n.commitEncoding=UTF-8", "-C", seed, "commit-tree", tree, "-m", kBootstrapSubject},
      std::nullopt, git_limits().write, env);
  if (out) return *out;
  switch (out.error().kind) {
    case GitError::Kind::SpawnFailed:
      return tl::unexpected(TrackedError::io("cannot start git commit-tree"));
    case GitError::Kind::Nonzero:
      return tl::unexpected(TrackedError::git_failed(out.error().detail));
    default:
      return tl::unexpected(map_git_error(out.error()));
  }
}

tl::expected<void, TrackedError> bootstrap(const fs::path& seed_dir) {
  std::error_code ec;
  fs::create_directories(seed_dir, ec);
  if (ec) return tl::unexpected(TrackedError::io(ec.message()));
  // Under the seed's lock, as every write of its configuration is: two first starts at once
  // would otherwise meet on git's lock of the configuration file, and one would fail. The
  // second finds the seed the first made. A lock not had within its wait is not written
  // under.
  const auto held = lock_worktree(seed_dir);
  if (!held) return tl::unexpected(TrackedError::io(held.error().display()));
  if (seed_is_set_up(seed_dir)) return {};
  const std::string seed = base::decode_lossy(platform::utf8_of(seed_dir));
  if (auto r = seed_step({"init", "--bare", seed}); !r) return tl::unexpected(r.error());
  for (auto [key, value] : {std::pair{"gc.worktreePruneExpire", "never"},
                            std::pair{"core.autocrlf", "false"}, std::pair{"core.eol", "lf"}}) {
    if (auto r = seed_step({"-C", seed, "config", key, value}); !r)
      return tl::unexpected(r.error());
  }
  auto tree = seed_step({"-C", seed, "hash-object", "-t", "tree", "--stdin"}, std::string());
  if (!tree) return tl::unexpected(tree.error());
  auto commit = bootstrap_commit(seed, *tree);
  if (!commit) return tl::unexpected(commit.error());
  if (auto r = seed_step({"-C", seed, "update-ref", "refs/heads/main", *commit}); !r)
    return tl::unexpected(r.error());
  if (auto r = seed_step({"-C", seed, "symbolic-ref", "HEAD", "refs/heads/main"}); !r)
    return tl::unexpected(r.error());
  return {};
}

}  // namespace

bool branch_exists(const fs::path& seed, std::string_view branch) {
  std::error_code ec;
  if (fs::is_regular_file(seed / "refs" / "heads" / platform::path_from_utf8(std::string(branch)),
                          ec))
    return true;
  // After a `git pack-refs` the branch lives in packed-refs: "<sha> refs/heads/<branch>".
  const std::string suffix = fmt::format(" refs/heads/{}", branch);
  std::istringstream packed(read_small_file(seed / "packed-refs"));
  for (std::string line; std::getline(packed, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.ends_with(suffix)) return true;
  }
  return false;
}

bool seed_is_set_up(const fs::path& seed) {
  const std::string head = read_small_file(seed / "HEAD");
  return base::trim_white_space(head) == "ref: refs/heads/main" && branch_exists(seed, "main");
}

tl::expected<fs::path, TrackedError> ensure_seed(Migration migration, GitConfigChecks* checks) {
  const fs::path seed = home::seed_path();
  if (seed_is_set_up(seed)) {
    {
      // A prune must not meet a worktree being added (it would take the half-made one's
      // records away): both run under the seed's lock, and without it there is no prune.
      if (const auto held = lock_worktree(seed)) {
        (void)run_store_git(
            {"-C", base::decode_lossy(platform::utf8_of(seed)), "worktree", "prune"}, std::nullopt,
            git_limits().query, {}, checks);
      }
    }
    if (migration == Migration::Run) (void)migrate_legacy(true);
    return seed;
  }
  // Not there, or a bootstrap that stopped part-way: every step is safe to run again.
  if (auto r = bootstrap(seed); !r) return tl::unexpected(r.error());
  if (migration == Migration::Run) (void)migrate_legacy(false);
  return seed;
}

}  // namespace yav::store
