#include "store/worktree.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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
#include "store/git_processes.h"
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

// git writes `locked` ("initializing") into a new worktree's records before it makes the
// folder, and removes it once the checkout (which writes `index`) is done: records that still
// have it and no index belong to an add that was cut off part-way.
bool is_half_made(const fs::path& admin) {
  std::error_code ec;
  return fs::exists(admin / "locked", ec) && !fs::exists(admin / "index", ec);
}

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec_a;
  std::error_code ec_b;
  const auto left = fs::weakly_canonical(a, ec_a);
  const auto right = fs::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && left == right;
}

// The records of an add of `worktree` that was cut off part-way. With a `.git` file, the
// folder it names; without one (cut off before git wrote it), every folder of
// `<seed>/worktrees` named after the worktree (git adds a number when the name is taken)
// whose `gitdir` is not written yet or names this worktree.
std::vector<fs::path> half_made_records(const fs::path& seed, const fs::path& worktree) {
  std::vector<fs::path> found;
  std::error_code ec;
  if (fs::is_regular_file(worktree / ".git", ec)) {
    const fs::path admin = admin_dir(seed, worktree);
    if (is_half_made(admin)) found.push_back(admin);
    return found;
  }
  const std::string name = platform::utf8_of(worktree.filename());
  for (const auto& entry : fs::directory_iterator(seed / "worktrees", ec)) {
    const std::string entry_name = platform::utf8_of(entry.path().filename());
    if (!entry_name.starts_with(name) ||
        entry_name.find_first_not_of("0123456789", name.size()) != std::string::npos)
      continue;
    if (!is_half_made(entry.path())) continue;
    std::error_code read_ec;
    if (fs::exists(entry.path() / "gitdir", read_ec)) {
      const auto gitdir = base::read_file(entry.path() / "gitdir").value_or(std::string());
      const fs::path named = platform::path_from_utf8(base::trim_white_space(gitdir));
      if (!same_path(named, worktree / ".git")) continue;
    }
    found.push_back(entry.path());
  }
  return found;
}

// Takes away git's records of a worktree whose add was cut off part-way (and the `.git` file
// it wrote), so that the next add can make it. Never while a git process of the store runs:
// its add may still be under way. The folder's other files stay. The caller holds the seed's
// lock. An error says why the records stay.
tl::expected<void, TrackedError> discard_half_made(const fs::path& seed, const fs::path& worktree) {
  const auto records = half_made_records(seed, worktree);
  if (records.empty()) return {};
  if (git_runs_in(home::tracked_root())) {
    return tl::unexpected(TrackedError::worktree_failed(fmt::format(
        "{} was left half made by a git that was stopped (its \"initializing\" lock is there), "
        "and a git process still runs in the history store: try again once it has ended",
        platform::utf8_of(worktree))));
  }
  for (const auto& admin : records) {
    std::error_code ec;
    fs::remove_all(admin, ec);
    if (ec) return tl::unexpected(TrackedError::io(ec.message()));
  }
  // The folder may be gone, its `.git` file with it: only a removal that fails is an error,
  // never the look that found nothing there.
  std::error_code ec;
  if (fs::is_regular_file(worktree / ".git", ec)) {
    fs::remove(worktree / ".git", ec);
    if (ec) return tl::unexpected(TrackedError::io(ec.message()));
  }
  base::print(stderr, "tracked: removed the records of a half-made worktree at {}\n",
              platform::utf8_of(worktree));
  return {};
}

// The aside folders of salvages that did not finish: `<name>.salvage-<stamp>` beside the
// worktree, oldest first.
std::vector<fs::path> salvage_leftovers(const fs::path& worktree) {
  std::vector<fs::path> found;
  const std::string prefix = platform::utf8_of(worktree.filename()) + ".salvage-";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(worktree.parent_path(), ec)) {
    std::error_code kind_ec;
    if (!entry.is_directory(kind_ec) || entry.is_symlink(kind_ec)) continue;
    if (platform::utf8_of(entry.path().filename()).starts_with(prefix))
      found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

bool same_file_content(const fs::path& a, const fs::path& b) {
  auto left = base::read_file(a);
  auto right = base::read_file(b);
  return left && right && *left == *right;
}

// When the salvage that set `aside` aside began: the UTC stamp of its name, as Unix seconds.
std::optional<std::int64_t> salvage_began(const fs::path& aside, std::string_view prefix) {
  const std::string stamp = platform::utf8_of(aside.filename()).substr(prefix.size());
  if (stamp.size() != 15 || stamp[8] != 'T') return std::nullopt;
  return base::parse_rfc3339(fmt::format("{}-{}-{}T{}:{}:{}Z", stamp.substr(0, 4),
                                         stamp.substr(4, 2), stamp.substr(6, 2), stamp.substr(9, 2),
                                         stamp.substr(11, 2), stamp.substr(13, 2)));
}

// Whether the worktree's entry `name` is still what the salvage's checkout put there: its
// branch has had no commit since the salvage began, and git finds the entry unchanged from
// that commit (nor untracked, nor ignored). Then it is on the branch, and the file set aside
// may replace it as the salvage would have; otherwise it was written since. Anything git
// cannot answer counts as written since.
bool checkout_untouched(const fs::path& worktree, const fs::path& name,
                        std::optional<std::int64_t> began) {
  if (!began || !has_git_marker(worktree)) return false;
  const std::string dir = base::decode_lossy(platform::utf8_of(worktree));
  auto tip =
      run_store_git({"-C", dir, "log", "-1", "--format=%ct"}, std::nullopt, git_limits().query);
  if (!tip) return false;
  std::int64_t committed = 0;
  const auto [end, error] = std::from_chars(tip->data(), tip->data() + tip->size(), committed);
  if (error != std::errc() || end != tip->data() + tip->size() || committed > *began) return false;
  auto changes = run_store_git(
      {"--no-optional-locks", "--literal-pathspecs", "-C", dir, "status", "--porcelain",
       "--untracked-files=all", "--ignored", "--", base::decode_lossy(platform::utf8_of(name))},
      std::nullopt, git_limits().query);
  return changes && changes->empty();
}

// A name beside `aside` for what is kept aside on purpose: `<name>.kept-<stamp>`, numbered
// when taken.
fs::path kept_folder(const fs::path& aside, std::string_view prefix, std::string_view name) {
  const std::string stamp = platform::utf8_of(aside.filename()).substr(prefix.size());
  fs::path kept =
      aside.parent_path() / platform::path_from_utf8(fmt::format("{}.kept-{}", name, stamp));
  std::error_code ec;
  for (int n = 2; fs::exists(fs::symlink_status(kept, ec)); ++n) {
    kept = aside.parent_path() /
           platform::path_from_utf8(fmt::format("{}.kept-{}-{}", name, stamp, n));
  }
  return kept;
}

// Brings the files of unfinished salvages back into the worktree folder (made when missing),
// where the store reads them. As in the salvage, a file set aside replaces the worktree's own
// of the same name while that is still the checkout's; one written since stays in the
// worktree, and the file set aside is kept aside on purpose: its folder is renamed
// `<name>.kept-<stamp>`, so that it no longer holds the worktree back, and named once. An
// aside folder is removed once empty. Without the worktree's `.git` such files wait for the
// worktree to be made.
void restore_salvage_leftovers(const fs::path& worktree) {
  const std::string name = platform::utf8_of(worktree.filename());
  const std::string prefix = name + ".salvage-";
  for (const auto& aside : salvage_leftovers(worktree)) {
    std::error_code ec;
    if (!fs::exists(worktree, ec)) {
      fs::rename(aside, worktree, ec);
      if (!ec) {
        base::print(stderr, "tracked: brought {} back to {}\n", platform::utf8_of(aside),
                    platform::utf8_of(worktree));
        continue;
      }
    }
    const bool made = has_git_marker(worktree);
    const auto began = salvage_began(aside, prefix);
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(aside, ec)) entries.push_back(entry.path());
    std::vector<std::string> kept;
    bool waits = false;
    for (const auto& from : entries) {
      const fs::path to = worktree / from.filename();
      std::error_code move_ec;
      if (from.filename() == ".git") {
        kept.push_back(".git");
        continue;
      }
      if (fs::exists(fs::symlink_status(to, move_ec))) {
        if (fs::is_regular_file(fs::symlink_status(from, move_ec)) &&
            fs::is_regular_file(fs::symlink_status(to, move_ec)) && same_file_content(from, to)) {
          fs::remove(from, move_ec);
          continue;
        }
        if (!made) {
          waits = true;
          continue;
        }
        if (!checkout_untouched(worktree, from.filename(), began)) {
          kept.push_back(platform::utf8_of(from.filename()));
          continue;
        }
        // A directory of the checkout must go first for the rename to land.
        if (fs::is_directory(fs::symlink_status(to, move_ec))) fs::remove_all(to, move_ec);
        move_ec.clear();
      }
      fs::rename(from, to, move_ec);
      if (move_ec) {
        waits = true;
        base::print(stderr, "tracked: failed to bring {} back to {}: {}\n", platform::utf8_of(from),
                    platform::utf8_of(to), move_ec.message());
      }
    }
    if (fs::remove(aside, ec)) {
      base::print(stderr, "tracked: brought {} back to {}\n", platform::utf8_of(aside),
                  platform::utf8_of(worktree));
      continue;
    }
    if (waits || kept.empty()) continue;
    const fs::path keep = kept_folder(aside, prefix, name);
    fs::rename(aside, keep, ec);
    if (ec) {
      base::print(stderr, "tracked: failed to rename {} to {}: {}\n", platform::utf8_of(aside),
                  platform::utf8_of(keep), ec.message());
      continue;
    }
    std::string listed;
    for (const auto& entry : kept) listed += (listed.empty() ? "" : ", ") + entry;
    base::print(stderr,
                "tracked: kept in {}, where nothing reads them: {}, set aside by a cut-off "
                "salvage; {} has its own, written since (compare them and keep what you need)\n",
                platform::utf8_of(keep), listed, platform::utf8_of(worktree));
  }
}

// A worktree is ready once git finished making it, and no salvage left files beside it.
bool is_ready(const fs::path& seed, const fs::path& worktree) {
  return has_git_marker(worktree) && !is_half_made(admin_dir(seed, worktree)) &&
         salvage_leftovers(worktree).empty();
}

TrackedError add_error(const GitError& error, std::string_view timed_out) {
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return map_git_error(error);
    case GitError::Kind::Timeout:
      return TrackedError::git_failed(std::string(timed_out));
    case GitError::Kind::Io:
      return TrackedError::io(error.detail);
    case GitError::Kind::Nonzero:
      break;
  }
  return TrackedError::worktree_failed(error.detail);
}

}  // namespace

std::string worktree_branch(WorktreeScope scope, std::string_view name) {
  return scope == WorktreeScope::Agent ? home::agent_branch(name) : home::project_branch(name);
}

bool worktree_has_traces(WorktreeScope scope, std::string_view name) {
  if (!home::validate_id_chars(name)) return false;
  auto path = scope == WorktreeScope::Agent ? home::agent_worktree_path(name)
                                            : home::project_worktree_path(name);
  if (!path) return true;  // a link in the way: the store's answer says so
  std::error_code ec;
  return fs::exists(fs::symlink_status(*path, ec)) || !salvage_leftovers(*path).empty() ||
         branch_exists(home::seed_path(), worktree_branch(scope, name));
}

bool worktree_is_ready(WorktreeScope scope, std::string_view name) {
  if (!home::validate_id_chars(name)) return false;
  auto path = scope == WorktreeScope::Agent ? home::agent_worktree_path(name)
                                            : home::project_worktree_path(name);
  return path && is_ready(home::seed_path(), *path);
}

void remove_stale_index_lock(const fs::path& seed, const fs::path& worktree) {
  const fs::path lock = admin_dir(seed, worktree) / "index.lock";
  auto status = platform::status_of(lock, platform::Links::Refuse);
  if (!status || status->kind != platform::FileKind::Regular || status->size != 0) return;
  // Whole seconds of the real difference: subtracting truncated seconds could call a lock
  // 60.1 s old 61.
  const auto age = platform::wall_now() - status->modified;
  if (std::chrono::duration_cast<std::chrono::seconds>(age).count() <= 60) return;
  // Git's lock is left behind only when no git of the store can hold it: none runs, and none
  // starts in this worktree meanwhile, since its writers hold the worktree's lock (a holder
  // now is at work there: the lock is left to it).
  const auto held = lock_worktree(worktree, std::chrono::milliseconds(0));
  if (!held || git_runs_in(home::tracked_root())) return;
  // The lock seen stale before the look at the processes, not one a git made since.
  auto again = platform::status_of(lock, platform::Links::Refuse);
  if (!again || again->file_id != status->file_id || again->modified != status->modified) return;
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

tl::expected<void, TrackedError> salvage_pre_populated(const std::string& seed,
                                                       const std::string& relative_path,
                                                       const std::string& branch,
                                                       const fs::path& worktree) {
  const fs::path parent = worktree.parent_path();
  const std::string name = platform::utf8_of(worktree.filename());
  if (parent.empty() || name.empty() || !base::is_valid_utf8(name))
    return tl::unexpected(TrackedError::io("no folder name to salvage"));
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
  if (ec) return tl::unexpected(TrackedError::io(ec.message()));

  auto added = run_store_git({"-C", seed, "worktree", "add", relative_path, "-b", branch, "main"},
                             std::nullopt, git_limits().write);
  if (!added && added.error().kind == GitError::Kind::Nonzero &&
      contains(base::ascii_lower(added.error().detail), "already exists")) {
    added = run_store_git({"-C", seed, "worktree", "add", relative_path, branch}, std::nullopt,
                          git_limits().write);
  }
  // A git stopped at its time limit may have made the worktree whole before it was stopped.
  const fs::path seed_dir = platform::path_from_utf8(seed);
  if (!added && (!has_git_marker(worktree) || !half_made_records(seed_dir, worktree).empty())) {
    // Or it was cut off part-way: what it made goes (the folder was moved aside first, and
    // the seed's lock is held, so all there is git's), and the files come back where the store
    // reads them. Should they not, the next call brings them back.
    const bool made_by_git = fs::is_regular_file(worktree / ".git", ec);
    if (discard_half_made(seed_dir, worktree) && made_by_git) fs::remove_all(worktree, ec);
    if (fs::is_empty(worktree, ec)) fs::remove(worktree, ec);
    fs::rename(aside, worktree, ec);
    if (ec) {
      base::print(stderr, "tracked: salvage could not move {} back to {}: {}\n",
                  platform::utf8_of(aside), platform::utf8_of(worktree), ec.message());
    }
    return tl::unexpected(add_error(added.error(), "worktree add timed out"));
  }

  fs::directory_iterator listing(aside, ec);
  if (ec) {
    // Not a folder, say a file in the worktree's place: it stays aside, named here once.
    base::print(stderr, "tracked: salvage could not list {}, which stays there: {}\n",
                platform::utf8_of(aside), ec.message());
    return tl::unexpected(TrackedError::io(ec.message()));
  }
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
  return {};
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

  auto ready = [&] { return is_ready(*seed_dir, worktree); };
  if (ready()) {
    remove_stale_index_lock(*seed_dir, worktree);
    return worktree;
  }

  // Made under the seed's lock, so that two callers at once (a start and the wrapper it
  // spawned) never both add the worktree: the second finds the one the first made. A lock
  // that cannot be had (held past the wait) is not written under.
  const auto held = lock_worktree(*seed_dir);
  if (!held) return tl::unexpected(TrackedError::io(held.error().display()));
  if (ready()) return worktree;

  // An add cut off part-way (a git stopped at its time limit) left records that keep the
  // next add from making the worktree; a salvage cut off so left the files aside.
  if (auto discarded = discard_half_made(*seed_dir, worktree); !discarded)
    return tl::unexpected(discarded.error());
  restore_salvage_leftovers(worktree);
  if (has_git_marker(worktree)) return worktree;
  // Files set aside that differ from what the folder holds wait for the worktree's `.git`.
  auto made = [&] {
    restore_salvage_leftovers(worktree);
    return worktree;
  };

  // A registration whose folder is gone would block the add; `ensure_seed` pruned those just
  // now, so an existing worktree costs no further git run.
  const std::string branch = worktree_branch(scope, name);
  const std::string relative =
      fmt::format("../{}/{}", scope == WorktreeScope::Agent ? "agents" : "projects", name);
  auto added = run_store_git({"-C", seed, "worktree", "add", relative, "-b", branch, "main"},
                             std::nullopt, git_limits().write);
  if (added) return made();
  if (added.error().kind != GitError::Kind::Nonzero)
    return tl::unexpected(add_error(added.error(), "worktree add timed out"));
  const std::string first_error = base::ascii_lower(added.error().detail);
  if (!contains(first_error, "already exists") &&
      !contains(first_error, "already used by worktree"))
    return tl::unexpected(TrackedError::worktree_failed(added.error().detail));

  // The branch (or folder) is there already: check the existing branch out again.
  prune(seed, checks);
  auto fallback = run_store_git({"-C", seed, "worktree", "add", relative, branch}, std::nullopt,
                                git_limits().write);
  if (fallback) return made();
  if (fallback.error().kind != GitError::Kind::Nonzero)
    return tl::unexpected(add_error(fallback.error(), "worktree add (fallback) timed out"));
  std::error_code ec;
  if (contains(base::ascii_lower(fallback.error().detail), "already exists") &&
      fs::exists(worktree, ec) && !has_git_marker(worktree)) {
    auto salvaged = salvage_pre_populated(seed, relative, branch, worktree);
    if (!salvaged) return tl::unexpected(salvaged.error());
    return made();
  }
  return tl::unexpected(TrackedError::worktree_failed(fallback.error().detail));
}

tl::expected<fs::path, TrackedError> ensure_agent_worktree(std::string_view id,
                                                           GitConfigChecks* checks) {
  auto path = ensure_worktree(WorktreeScope::Agent, id, Migration::Run, checks);
  if (path) (void)maybe_add_origin(*path);  // tried again at the next call when it failed
  return path;
}

tl::expected<fs::path, TrackedError> ensure_project_worktree(std::string_view name,
                                                             GitConfigChecks* checks) {
  auto path = ensure_worktree(WorktreeScope::Project, name, Migration::Run, checks);
  if (path) (void)maybe_add_origin(*path);  // tried again at the next call when it failed
  return path;
}

}  // namespace yav::store
