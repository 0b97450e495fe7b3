/*
 * Gathers the doctor's view of the history store by running git against the seed repository and
 * its linked worktrees. doctor_status first checks that git can be started and that the seed is
 * set up. It then parses the porcelain worktree list into rows and orphan names. Next it runs each
 * row's state query and a prune dry run concurrently through run_side_by_side, where every job
 * writes only to its own row slot, fixed before any job starts. The parsers and reverse_map_branch
 * work on text alone, and the debug_string overloads render the results for developers.
 */
#include "store/store_health.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "home/layout.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/seed.h"
#include "store/store_git.h"
#include "store/text_util.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

// Splits on line feeds and drops one carriage return at each line's end; a final line feed adds no
// empty line, but inner blank lines stay, e.g. "a\r\n\nb" gives "a", "", "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// Any failed git run collapses to an empty string, so every caller reads a failure as empty
// output.
std::string query(const std::vector<std::string>& args, GitConfigChecks* checks = nullptr) {
  return run_store_git(args, std::nullopt, git_limits().query, {}, checks)
      .value_or(std::string());
}

// Dirty wins: when status lists any path, the rev-list run is skipped and the count is the number
// of non-empty porcelain lines.
WorktreeState state_of(const std::string& path) {
  // Both runs read the same configuration: it is asked once while its files stay unchanged.
  GitConfigChecks checks;
  std::uint64_t modified = 0;
  for (auto line : split_lines(query({"-C", path, "status", "--porcelain"}, &checks)))
    if (!line.empty()) ++modified;
  if (modified > 0) return {WorktreeState::Kind::Dirty, modified};
  const auto count = parse_git_count(
      base::trim_white_space(query({"-C", path, "rev-list", "--count", "HEAD"}, &checks)));
  // A count of 3 gives LocalOnly 2; a count of 1 or 0, or an unparseable reply (including the
  // empty string of a failed run), falls through to Clean.
  if (count && *count >= 2) return {WorktreeState::Kind::LocalOnly, *count - 1};
  return {};
}

// Runs `jobs` side by side, at most `width` at once; each job's result lands in its own slot,
// so the callers keep their order whatever finishes first. Git runs are mostly waiting (for
// the process to start, for the disk), so more than one per core pays. A thread that cannot
// be started leaves its share to the others, the calling thread at least.
void run_side_by_side(const std::vector<std::function<void()>>& jobs, std::size_t width) {
  // Each fetch_add hands out a distinct index, so every job runs exactly once, whichever thread
  // takes it.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) jobs[i]();
  };
  std::vector<std::thread> helpers;
  // With width 8 and 3 jobs, 2 helpers start and the caller is the third; with no jobs or width 0,
  // no helper starts and work returns at once.
  const std::size_t count = std::min(width, jobs.size());
  for (std::size_t i = 1; i < count; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  // Joining before return is required because work holds `next` and `jobs` by reference.
  for (auto& t : helpers) t.join();
}

// How many git runs the doctor keeps going at once.
std::size_t git_width() {
  // At least 8 even when hardware_concurrency reports 0; 6 cores give 12.
  return std::max<std::size_t>(8, 2 * std::thread::hardware_concurrency());
}

const char* scope_name(HealthScope scope) {
  switch (scope) {
    case HealthScope::Agent:
      return "Agent";
    case HealthScope::Project:
      return "Project";
    case HealthScope::Bare:
      return "Bare";
  }
  return "";
}

}  // namespace

DoctorStatus doctor_status() {
  DoctorStatus status;
  auto version = run_git({"--version"}, std::nullopt, git_limits().query);
  // Only a failure to start git marks it missing; a timeout or error exit goes on to the seed
  // check.
  if (!version && version.error().kind == GitError::Kind::SpawnFailed) {
    status.git_missing = true;
    return status;
  }
  const fs::path seed_dir = home::seed_path();
  // Returns with seed_initialized false and no rows or orphans.
  if (!seed_is_set_up(seed_dir)) return status;
  status.seed_initialized = true;
  const std::string seed = base::decode_lossy(platform::utf8_of(seed_dir));

  // The worktrees' states and the prune's dry run are independent git runs: they run side by
  // side, and the rows keep the order of the worktree list.
  std::vector<std::function<void()>> jobs;
  // Rows are addressed by index because status.rows may reallocate while the loop pushes, and the
  // jobs are built after the loop so to_check no longer grows under the captured path references.
  std::vector<std::pair<std::size_t, std::string>> to_check;  // row index, worktree path
  for (const auto& entry :
       parse_worktree_porcelain(query({"-C", seed, "worktree", "list", "--porcelain"}))) {
    if (entry.bare) {
      // The seed's row has empty name and branch and stays Clean; no state query runs for it.
      status.rows.push_back({HealthScope::Bare, "", "", {}});
      continue;
    }
    if (entry.prunable) {
      // An orphan's name is the last component of its path; only non-empty, valid UTF-8 names are
      // kept, and no row is made.
      const auto name = platform::utf8_of(platform::path_from_utf8(entry.path).filename());
      if (!name.empty() && base::is_valid_utf8(name)) status.orphans.push_back(name);
      continue;
    }
    // Detached worktrees and branches outside the a-/p- naming get no row.
    if (!entry.branch) continue;
    auto mapped = reverse_map_branch(*entry.branch);
    if (!mapped) continue;
    to_check.emplace_back(status.rows.size(), entry.path);
    // substr(11) drops "refs/heads/", so "refs/heads/a-x" is stored as branch "a-x";
    // reverse_map_branch has already checked that prefix.
    status.rows.push_back({mapped->first, mapped->second, entry.branch->substr(11), {}});
  }
  for (const auto& [index, path] : to_check) {
    jobs.emplace_back(
        [&status, index = index, &path = path] { status.rows[index].state = state_of(path); });
  }
  std::string dry_run;
  // dry_run is captured by reference and read only after run_side_by_side has joined every thread.
  jobs.emplace_back([&] {
    dry_run = query({"-C", seed, "worktree", "prune", "--dry-run", "--verbose"});
  });
  run_side_by_side(jobs, git_width());
  // Names from the dry run are added only when the porcelain list did not already report them, so
  // an orphan seen both ways appears once, porcelain names first.
  for (auto& name : parse_prune_orphans(dry_run)) {
    if (std::find(status.orphans.begin(), status.orphans.end(), name) == status.orphans.end())
      status.orphans.push_back(std::move(name));
  }
  return status;
}

std::vector<RawWorktreeEntry> parse_worktree_porcelain(std::string_view text) {
  // CRLF is normalised first so that records can be split on a plain "\n\n".
  const std::string normal = replace_all(text, "\r\n", "\n");
  std::vector<RawWorktreeEntry> entries;
  std::size_t pos = 0;
  // The `<=` lets empty text yield one empty block, which is then dropped for lacking a path.
  while (pos <= normal.size()) {
    auto end = normal.find("\n\n", pos);
    if (end == std::string::npos) end = normal.size();
    const std::string_view block = std::string_view(normal).substr(pos, end - pos);
    // Steps past the two line feeds; after the last block, pos exceeds the size and ends the loop.
    pos = end + 2;
    RawWorktreeEntry entry;
    bool has_path = false;
    for (auto raw : split_lines(block)) {
      auto line = trim_end_white_space(raw);
      if (line.empty()) continue;
      // A prefix with nothing after it, such as a bare "worktree ", is ignored.
      if (line.size() > 9 && line.substr(0, 9) == "worktree ") {
        entry.path = std::string(line.substr(9));
        has_path = true;
      } else if (line.size() > 7 && line.substr(0, 7) == "branch ") {
        entry.branch = std::string(line.substr(7));
      } else if (line == "bare") {
        entry.bare = true;
      } else if (line == "prunable" || line.substr(0, 9) == "prunable ") {
        entry.prunable = true;
      }
    }
    // Records without a "worktree " line are dropped.
    if (has_path) entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::pair<HealthScope, std::string>> reverse_map_branch(std::string_view ref) {
  constexpr std::string_view kAgent = "refs/heads/a-";
  constexpr std::string_view kProject = "refs/heads/p-";
  // Both prefixes are 13 characters and need at least one character after them: "refs/heads/a-"
  // alone maps to none.
  if (ref.size() > kAgent.size() && ref.substr(0, kAgent.size()) == kAgent)
    return std::pair{HealthScope::Agent, std::string(ref.substr(kAgent.size()))};
  if (ref.size() > kProject.size() && ref.substr(0, kProject.size()) == kProject)
    return std::pair{HealthScope::Project, std::string(ref.substr(kProject.size()))};
  return std::nullopt;
}

std::vector<std::string> parse_prune_orphans(std::string_view text) {
  std::vector<std::string> names;
  for (auto raw : split_lines(text)) {
    const auto line = base::trim_white_space(raw);
    // E.g. "Removing worktrees/a-7: gitdir file points to non-existent location" yields "a-7".
    if (line.size() < 8 || line.substr(0, 8) != "Removing") continue;
    const auto at = line.find("worktrees/");
    if (at == std::string_view::npos) continue;
    // 10 is the length of "worktrees/"; the name ends at the first colon, space or tab.
    std::size_t end = at + 10;
    while (end < line.size() && line[end] != ':' && line[end] != ' ' && line[end] != '\t') ++end;
    const auto name = line.substr(at + 10, end - at - 10);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::string debug_string(const WorktreeState& state) {
  switch (state.kind) {
    case WorktreeState::Kind::Clean:
      return "Clean";
    case WorktreeState::Kind::Dirty:
      return fmt::format("Dirty {{ modified: {} }}", state.count);
    case WorktreeState::Kind::LocalOnly:
      return fmt::format("LocalOnly {{ commits: {} }}", state.count);
  }
  return {};
}

std::string debug_string(const WorktreeRow& row) {
  return fmt::format("WorktreeRow {{ scope: {}, name: {:?}, branch: {:?}, state: {} }}",
                     scope_name(row.scope), row.name, row.branch, debug_string(row.state));
}

std::string debug_string(const RawWorktreeEntry& entry) {
  // An absent branch shows as None, a present one quoted.
  return fmt::format("RawWorktreeEntry {{ path: {:?}, branch: {}, bare: {}, prunable: {} }}",
                     entry.path, entry.branch ? fmt::format("{:?}", *entry.branch) : "None",
                     entry.bare, entry.prunable);
}

std::string debug_string(const DoctorStatus& status) {
  std::vector<std::string> rows;
  for (const auto& row : status.rows) rows.push_back(debug_string(row));
  return fmt::format(
      "DoctorStatus {{ git_missing: {}, seed_initialized: {}, rows: [{}], orphans: "
      "[{}] }}",
      status.git_missing, status.seed_initialized, fmt::join(rows, ", "),
      fmt::join(status.orphans, ", "));
}

}  // namespace yav::store
