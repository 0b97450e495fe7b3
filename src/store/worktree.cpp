#include "store/worktree.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/print.h"
#include "base/text.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/machine.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"
#include "store/remote_sync.h"
#include "store/store_git.h"
#include "store/worktree_lock.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

void prune(const std::string& seed, GitConfigChecks* checks = nullptr) {
  (void)run_store_git({"-C", seed, "worktree", "prune"}, std::nullopt, git_limits().query, {},
                      checks);
}

// The worktree's administrative folder in the seed, from the "gitdir:" line of its `.git`
// file; git numbers these folders when two worktrees share a folder name.
fs::path admin_dir(const fs::path& seed, const fs::path& worktree) {
  std::istringstream in(base::read_file(worktree / ".git").value_or(std::string()));
  std::string line;
  if (std::getline(in, line)) {
    auto text = std::string(base::trim_white_space(line));
    if (text.rfind("gitdir:", 0) == 0) {
      fs::path dir =
          platform::path_from_utf8(base::trim_white_space(std::string_view(text).substr(7)));
      if (dir.is_relative()) dir = worktree / dir;
      const auto normal = dir.lexically_normal();
      const auto admin_root = (seed / "worktrees").lexically_normal();
      if (normal.parent_path() == admin_root) return normal;
    }
  }
  return seed / "worktrees" / worktree.filename();
}

}  // namespace

std::string worktree_branch(WorktreeScope scope, std::string_view name) {
  return scope == WorktreeScope::Agent ? home::agent_branch(name) : home::project_branch(name);
}

void remove_stale_index_lock(const fs::path& seed, const fs::path& worktree) {
  const fs::path lock = admin_dir(seed, worktree) / "index.lock";
  auto status = platform::status_of(lock, platform::Links::Refuse);
  if (!status || status->kind != platform::FileKind::Regular || status->size != 0) return;
  // Whole seconds of the real difference: subtracting truncated seconds could call a lock
  // 60.1 s old 61.
  const auto age = platform::wall_now() - status->modified;
  if (std::chrono::duration_cast<std::chrono::seconds>(age).count() <= 60) return;
  std::error_code ec;
  fs::remove(lock, ec);
  if (!ec) {
    base::print(stderr, "tracked: removed stale index.lock at {} (>60s old, 0 bytes)\n",
                home::to_forward_slash(lock));
  } else {
    base::print(stderr, "WARNING: failed to remove stale index.lock at {}: {} (continuing)\n",
                home::to_forward_slash(lock), ec.message());
  }
}

bool salvage_pre_populated(const std::string& seed, const std::string& relative_path,
                           const std::string& branch, const fs::path& worktree) {
  const fs::path parent = worktree.parent_path();
  const std::string name = platform::utf8_of(worktree.filename());
  if (parent.empty() || name.empty() || !base::is_valid_utf8(name)) return false;
  const auto now = platform::wall_now();
  const std::string utc = base::format_iso_utc(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // "2026-05-21T12:00:00Z" -> "20260521T120000"
  std::string stamp;
  for (char c : utc.substr(0, 19))
    if (c != '-' && c != ':') stamp += c;
  const fs::path aside =
      parent / platform::path_from_utf8(fmt::format("{}.salvage-{}", name, stamp));

  std::error_code ec;
  fs::rename(worktree, aside, ec);
  if (ec) return false;

  auto added = run_store_git({"-C", seed, "worktree", "add", relative_path, "-b", branch, "main"},
                             std::nullopt, git_limits().write);
  if (!added && added.error().kind == GitError::Kind::Nonzero &&
      contains(base::ascii_lower(added.error().detail), "already exists")) {
    added = run_store_git({"-C", seed, "worktree", "add", relative_path, branch}, std::nullopt,
                          git_limits().write);
  }
  if (!added) {
    fs::rename(aside, worktree, ec);
    return false;
  }

  fs::directory_iterator listing(aside, ec);
  if (ec) return false;
  std::size_t restored = 0;
  for (const auto& entry : listing) {
    const fs::path from = entry.path();
    const fs::path to = worktree / from.filename();
    std::error_code move_ec;
    // A directory in the checkout of the same name must go first for the rename to land.
    if (fs::is_directory(to, move_ec) && !fs::is_symlink(to, move_ec)) fs::remove_all(to, move_ec);
    move_ec.clear();
    fs::rename(from, to, move_ec);
    if (move_ec) {
      base::print(stderr, "tracked: salvage failed to restore {} -> {}: {} (continuing)\n",
                  platform::utf8_of(from), platform::utf8_of(to), move_ec.message());
    } else {
      ++restored;
    }
  }
  fs::remove(aside, ec);
  base::print(stderr,
              "tracked: salvaged pre-populated {} (moved aside, materialized worktree, restored "
              "{} entries)\n",
              platform::utf8_of(worktree), restored);
  return true;
}

tl::expected<fs::path, TrackedError> ensure_worktree(WorktreeScope scope, std::string_view name,
                                                     Migration migration, GitConfigChecks* checks) {
  if (!home::validate_id_chars(name))
    return tl::unexpected(TrackedError::invalid_id(std::string(name)));
  auto seed_dir = ensure_seed(migration, checks);
  if (!seed_dir) return tl::unexpected(seed_dir.error());
  const std::string seed = base::decode_lossy(platform::utf8_of(*seed_dir));

  auto path = scope == WorktreeScope::Agent ? home::agent_worktree_path(name)
                                            : home::project_worktree_path(name);
  if (!path) {
    return tl::unexpected(path.error().is_link ? TrackedError::io(path.error().message())
                                               : TrackedError::invalid_id(std::string(name)));
  }
  const fs::path worktree = *path;

  if (has_git_marker(worktree)) {
    remove_stale_index_lock(*seed_dir, worktree);
    return worktree;
  }

  // Made under the seed's lock, so that two callers at once (a start and the wrapper it
  // spawned) never both add the worktree: the second finds the one the first made. A lock
  // that cannot be had (held past the wait) does not stop the add.
  const auto held = lock_worktree(*seed_dir);
  if (has_git_marker(worktree)) return worktree;

  // A registration whose folder is gone would block the add; `ensure_seed` pruned those just
  // now, so an existing worktree costs no further git run.
  const std::string branch = worktree_branch(scope, name);
  const std::string relative =
      fmt::format("../{}/{}", scope == WorktreeScope::Agent ? "agents" : "projects", name);
  auto added = run_store_git({"-C", seed, "worktree", "add", relative, "-b", branch, "main"},
                             std::nullopt, git_limits().write);
  if (added) return worktree;
  switch (added.error().kind) {
    case GitError::Kind::SpawnFailed:
      return tl::unexpected(map_git_error(added.error()));
    case GitError::Kind::Timeout:
      return tl::unexpected(TrackedError::git_failed("worktree add timed out"));
    case GitError::Kind::Io:
      return tl::unexpected(TrackedError::io(added.error().detail));
    case GitError::Kind::Nonzero:
      break;
  }
  const std::string first_error = base::ascii_lower(added.error().detail);
  if (!contains(first_error, "already exists") &&
      !contains(first_error, "already used by worktree"))
    return tl::unexpected(TrackedError::worktree_failed(added.error().detail));

  // The branch (or folder) is there already: check the existing branch out again.
  prune(seed, checks);
  auto fallback = run_store_git({"-C", seed, "worktree", "add", relative, branch}, std::nullopt,
                                git_limits().write);
  if (fallback) return worktree;
  switch (fallback.error().kind) {
    case GitError::Kind::SpawnFailed:
      return tl::unexpected(map_git_error(fallback.error()));
    case GitError::Kind::Timeout:
      return tl::unexpected(TrackedError::git_failed("worktree add (fallback) timed out"));
    case GitError::Kind::Io:
      return tl::unexpected(TrackedError::io(fallback.error().detail));
    case GitError::Kind::Nonzero:
      break;
  }
  std::error_code ec;
  if (contains(base::ascii_lower(fallback.error().detail), "already exists") &&
      fs::exists(worktree, ec) && !has_git_marker(worktree) &&
      salvage_pre_populated(seed, relative, branch, worktree)) {
    return worktree;
  }
  return tl::unexpected(TrackedError::worktree_failed(fallback.error().detail));
}

tl::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view id,
                                                           GitConfigChecks* checks) {
  auto path = ensure_worktree(WorktreeScope::Agent, id, Migration::Run, checks);
  if (path) maybe_add_origin(*path);
  return path;
}

tl::expected<fs::path, TrackedError> ensure_project_worktree(std::string_view name,
                                                             GitConfigChecks* checks) {
  auto path = ensure_worktree(WorktreeScope::Project, name, Migration::Run, checks);
  if (path) maybe_add_origin(*path);
  return path;
}

}  // namespace yav::store
