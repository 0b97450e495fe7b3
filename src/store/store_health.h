// How the store stands, for the doctor: git present, seed set up, each worktree's state and
// the worktrees whose folders are gone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yav::store {

/// The kind of a worktree row; `Bare` is the seed itself.
enum class HealthScope { Agent, Project, Bare };

/// What a worktree holds.
struct WorktreeState {
  enum class Kind { Clean, Dirty, LocalOnly };
  Kind kind = Kind::Clean;
  /// Dirty: changed or untracked paths; LocalOnly: commits beyond the bootstrap commit.
  std::uint64_t count = 0;
  bool operator==(const WorktreeState&) const = default;
};

/// One recognised worktree.
struct WorktreeRow {
  HealthScope scope = HealthScope::Bare;
  std::string name;    ///< agent id or project name; empty for the seed
  std::string branch;  ///< "a-<id>" or "p-<name>"; empty for the seed
  WorktreeState state;
  bool operator==(const WorktreeRow&) const = default;
};

/// The doctor's view of the store.
struct DoctorStatus {
  bool git_missing = false;
  bool seed_initialized = false;
  std::vector<WorktreeRow> rows;
  std::vector<std::string> orphans;
};

/// One record of `git worktree list --porcelain`.
struct RawWorktreeEntry {
  std::string path;
  std::optional<std::string> branch;
  bool bare = false;
  bool prunable = false;
  bool operator==(const RawWorktreeEntry&) const = default;
};

/// Gathers the store's state; read-only apart from creating the store's root. Never fails.
DoctorStatus doctor_status();

/// The records of `git worktree list --porcelain` output, in order.
std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text);
/// ("refs/heads/a-<id>" → Agent, id), ("refs/heads/p-<name>" → Project, name), else none.
std::optional<std::pair<HealthScope, std::string>> reverse_map_branch(std::string_view ref);
/// The worktree names of the "Removing worktrees/<name>: …" lines of a prune dry run.
std::vector<std::string> parse_prune_orphans(std::string_view text);

/// Developer renderings.
std::string debug_string(const WorktreeState& state);
std::string debug_string(const WorktreeRow& row);
std::string debug_string(const RawWorktreeEntry& entry);
std::string debug_string(const DoctorStatus& status);

}  // namespace yav::store
