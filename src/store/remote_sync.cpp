#include "store/remote_sync.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/machine.h"
#include "platform/fs_quiet.h"
#include "platform/path_lock.h"
#include "platform/utf8_path.h"
#include "store/payload_commit.h"
#include "store/remote_url.h"
#include "store/store_git.h"
#include "store/worktree_lock.h"

namespace yav::store {

namespace fs = std::filesystem;
using home::SyncSettings;
using home::SyncState;

namespace {

std::string dir_text(const fs::path& worktree) {
  return base::decode_lossy(platform::utf8_of(worktree));
}

tl::expected<std::string, GitError> git_in_worktree(const fs::path& worktree,
                                                    std::vector<std::string> args,
                                                    std::chrono::milliseconds limit) {
  args.insert(args.begin(), {"-C", dir_text(worktree)});
  return run_store_git(args, std::nullopt, limit);
}

std::optional<GitError> failure_of(const tl::expected<std::string, GitError>& outcome) {
  if (outcome) return std::nullopt;
  return outcome.error();
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Commits what writers left uncommitted (a commit that failed, a Psyche's own edit), so
// that the pull can take the remote's commits in without putting any file aside. The
// sessions log gathers rows between its seals and stays as it is, and so does a temporary
// file, another writer's replacement still in flight.
void commit_pending(const fs::path& worktree, std::string_view branch) {
  auto staged = git_in_worktree(
      worktree, {"add", "-A", "--", ".", ":(exclude)sessions.log", ":(exclude)*.tmp"},
      git_limits().write);
  if (!staged) return;
  // With nothing staged the commit fails, which is the answer wanted.
  (void)commit_in_worktree(worktree, {}, fmt::format("sync: {} uncommitted changes", branch),
                           branch[0] == 'a' ? TrailerScope::Agent : TrailerScope::Project,
                           git_limits().write);
}

std::optional<std::string> rev_parse(const fs::path& worktree, const std::string& rev) {
  auto sha = git_in_worktree(worktree, {"rev-parse", "--verify", "-q", rev + "^{commit}"},
                             git_limits().remote_query);
  if (!sha) return std::nullopt;
  return std::string(base::trim_white_space(*sha));
}

// Replays the commits of `local` that the remote lacks onto `upstream` in a scratch checkout
// of its own, so the worktree's files stay where readers and writers find them; the new tip.
// Conflicting hunks go to the local commits.
tl::expected<std::string, GitError> rebase_in_scratch(std::string_view branch,
                                                      const std::string& local,
                                                      const std::string& upstream) {
  const std::string seed = dir_text(home::seed_path());
  const fs::path scratch =
      home::tracked_root() / ".pull-scratch" / platform::path_from_utf8(branch);
  // The pull lock of the branch is held, so a scratch folder found here is one a killed pull
  // left behind.
  // The prune and the add run under the seed's lock, as every worktree add and prune does,
  // or not at all.
  auto clear = [&] {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (const auto held = lock_worktree(home::seed_path()))
      (void)run_store_git({"-C", seed, "worktree", "prune"}, std::nullopt, git_limits().query);
  };
  clear();
  std::error_code ec;
  fs::create_directories(scratch.parent_path(), ec);
  auto added = [&]() -> tl::expected<std::string, GitError> {
    const auto held = lock_worktree(home::seed_path());
    if (!held) return tl::unexpected(GitError::io(held.error().display()));
    return run_store_git(
        {"-C", seed, "worktree", "add", "--detach", "-q", dir_text(scratch), local}, std::nullopt,
        git_limits().write);
  }();
  if (!added) {
    clear();
    return tl::unexpected(added.error());
  }
  auto rebased =
      git_in_worktree(scratch, {"rebase", "-X", "theirs", upstream}, git_limits().transfer);
  std::optional<std::string> tip;
  if (rebased) tip = rev_parse(scratch, "HEAD");
  clear();
  if (!rebased) return tl::unexpected(rebased.error());
  if (!tip) return tl::unexpected(GitError::io("the rebased commits could not be read"));
  return *tip;
}

// Only an answer that the repository does not exist stops sync for good. Hosts also begin
// other notices with "remote: Repository" (moved, archived, read-only): those are ordinary
// failures that back off, so such a line counts only when it says "not found".
bool is_missing_repository(const GitError& error) {
  if (error.kind != GitError::Kind::Nonzero) return false;
  for (const char* marker : {"Repository not found", "HTTP 404", "404 Not Found"})
    if (error.detail.find(marker) != std::string::npos) return true;
  for (const auto& line : lines_of(error.detail)) {
    const auto at = line.find("remote: Repository");
    if (at != std::string::npos && line.find("not found", at) != std::string::npos) return true;
  }
  return false;
}

// The lock that keeps two pulls of one branch from running at once.
tl::expected<platform::PathLock, int> lock_branch_pull(
    std::string_view branch, std::optional<std::chrono::milliseconds> wait) {
  const fs::path dir = home::tracked_root() / ".pull-locks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return platform::lock_path(dir / platform::path_from_utf8(std::string(branch) + ".lock"),
                             platform::LockTarget::File, wait);
}

// Only the store's own branch names reach git's command line: a name from a caller must not
// become an option or a refspec ("x:refs/heads/main").
bool is_store_branch(std::string_view branch) {
  return branch.size() > 2 && (branch[0] == 'a' || branch[0] == 'p') && branch[1] == '-' &&
         home::validate_id_chars(branch.substr(2));
}

bool write_record(const SyncSettings& record) {
  return home::write_sync_settings(record).has_value();
}

}  // namespace

tl::expected<void, GitError> maybe_add_origin(const fs::path& worktree) {
  const SyncSettings record = home::read_sync_settings();
  if (record.state != SyncState::Enabled || !record.remote_url) return {};
  if (!has_git_marker(worktree)) return {};
  if (auto refused = remote_url_refusal(*record.remote_url)) {
    refuse_remote(*refused);
    return {};
  }
  auto has_origin = [&] {
    auto remotes = git_in_worktree(worktree, {"remote"}, git_limits().remote_query);
    if (!remotes) return false;
    for (const auto& line : lines_of(*remotes))
      if (base::trim_white_space(line) == "origin") return true;
    return false;
  };
  if (has_origin()) return {};
  // The remote is written into the seed's configuration, which its worktrees share: under
  // the seed's lock, as every write of it is (or not at all), and asked again there, since
  // another caller may have added it meanwhile.
  const auto held = lock_worktree(home::seed_path());
  if (!held) return tl::unexpected(GitError::io(held.error().display()));
  if (has_origin()) return {};
  // "--" keeps a URL that starts with '-' from being read as an option.
  auto added = git_in_worktree(worktree, {"remote", "add", "--", "origin", *record.remote_url},
                               git_limits().remote_query);
  if (!added) return tl::unexpected(added.error());
  return {};
}

std::optional<std::string> origin_refusal(const fs::path& worktree) {
  // "origin\t<url> (fetch)" and "origin\t<url> (push)", URLs as git rewrites them.
  auto listed = git_in_worktree(worktree, {"remote", "-v"}, git_limits().remote_query);
  if (!listed) return std::nullopt;
  for (const auto& line : lines_of(*listed)) {
    std::string_view rest(line);
    if (!rest.starts_with("origin\t")) continue;
    rest.remove_prefix(7);
    for (std::string_view kind : {" (fetch)", " (push)"})
      if (rest.ends_with(kind)) rest.remove_suffix(kind.size());
    if (auto refused = remote_url_refusal(rest)) return refused;
  }
  return std::nullopt;
}

void refuse_remote(const std::string& refusal) {
  SyncSettings record = home::read_sync_settings();
  record.state = SyncState::Failing;
  record.last_failure_reason = refusal;
  record.last_failure_ts = base::now_iso_utc();
  (void)write_record(record);
}

void sync_after_commit(std::string_view branch, const fs::path& worktree) {
  // A commit inside a locked update: the network must not keep the worktree locked.
  if (run_after_worktree_unlock(worktree, [branch = std::string(branch), worktree] {
        sync_after_commit(branch, worktree);
      }))
    return;
  const SyncSettings record = home::read_sync_settings();
  if (record.state != SyncState::Enabled) return;
  if (is_backoff_active(record, base::now_iso_utc())) return;
  if (!has_git_marker(worktree) || !is_store_branch(branch)) return;
  if (auto refused = origin_refusal(worktree)) {
    refuse_remote(*refused);
    return;
  }
  (void)pull_worktree(branch, worktree);
  auto pushed =
      git_in_worktree(worktree, {"push", "origin", std::string(branch)}, git_limits().transfer);
  classify(failure_of(pushed));
}

tl::expected<void, GitError> pull_worktree(std::string_view branch, const fs::path& worktree,
                                           PullWhenBusy when_busy) {
  if (!has_git_marker(worktree))
    return tl::unexpected(
        GitError::io(fmt::format("{}: not a store worktree", dir_text(worktree))));
  if (!is_store_branch(branch))
    return tl::unexpected(GitError::io(fmt::format("{}: not a store branch", branch)));
  auto lock = lock_branch_pull(
      branch, when_busy == PullWhenBusy::Skip ? std::chrono::milliseconds(0) : kPullLockWait);
  if (!lock)
    return tl::unexpected(GitError::io(
        fmt::format("{}: {}", branch,
                    lock.error() == ETIMEDOUT ? "another pull of this branch is running"
                                              : std::generic_category().message(lock.error()))));
  auto busy = [&](const WorktreeLockError& error) {
    return tl::unexpected(GitError::io(error.display()));
  };
  // A rebase left behind is undone before anything can fail on the network, so a worktree
  // whose remote is gone or never was still recovers.
  {
    auto held = lock_worktree(worktree);
    if (!held) return busy(held.error());
    (void)abort_stale_rebase(worktree);
  }
  // The fetch touches no file of the worktree, so writers go on while the remote answers.
  auto fetched =
      git_in_worktree(worktree, {"fetch", "origin", std::string(branch)}, git_limits().transfer);
  if (!fetched) return tl::unexpected(fetched.error());
  const std::string upstream = "origin/" + std::string(branch);

  std::string local;
  {
    auto held = lock_worktree(worktree);
    if (!held) return busy(held.error());
    commit_pending(worktree, branch);
    const auto head = rev_parse(worktree, "HEAD");
    const auto remote = rev_parse(worktree, upstream);
    if (!head || !remote)
      return tl::unexpected(GitError::io(fmt::format("{}: no commit to pull onto", branch)));
    auto base =
        git_in_worktree(worktree, {"merge-base", *head, *remote}, git_limits().remote_query);
    if (!base) {
      classify(base.error());
      return tl::unexpected(base.error());
    }
    const std::string common(base::trim_white_space(*base));
    if (common == *remote) {
      classify(std::nullopt);  // the remote has nothing the branch lacks
      return {};
    }
    if (common == *head) {
      // Only the remote moved on: the branch follows it, and only the files it changed are
      // rewritten. A file changed here and there stops it, untouched, for the next pull.
      auto moved =
          git_in_worktree(worktree, {"reset", "-q", "--keep", *remote}, git_limits().write);
      classify(failure_of(moved));
      if (!moved) return tl::unexpected(moved.error());
      return {};
    }
    local = *head;
  }

  // Both sides moved on. The replay runs outside the lock: writers need not wait for it.
  auto tip = rebase_in_scratch(branch, local, upstream);
  if (!tip) {
    classify(tip.error());
    return tl::unexpected(tip.error());
  }
  auto held = lock_worktree(worktree);
  if (!held) return busy(held.error());
  if (rev_parse(worktree, "HEAD") != local) {
    // A commit landed meanwhile; its own sync pulls again.
    return tl::unexpected(GitError::io(fmt::format("{}: moved during the pull", branch)));
  }
  auto moved = git_in_worktree(worktree, {"reset", "-q", "--keep", *tip}, git_limits().write);
  classify(failure_of(moved));
  if (!moved) return tl::unexpected(moved.error());
  return {};
}

bool rebase_state_in_gitdir(const fs::path& worktree) {
  const fs::path marker = worktree / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return false;
  auto text = base::read_file(marker);
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto trimmed = base::trim_white_space(line);
    if (trimmed.substr(0, 7) != "gitdir:") continue;
    const fs::path dir = platform::path_from_utf8(base::trim_white_space(trimmed.substr(7)));
    if (platform::entry_exists_quietly(dir / "rebase-merge") ||
        platform::entry_exists_quietly(dir / "rebase-apply")) {
      return true;
    }
  }
  return false;
}

bool abort_stale_rebase(const fs::path& worktree) {
  const bool merge = platform::entry_exists_quietly(worktree / ".git" / "rebase-merge");
  const bool apply = platform::entry_exists_quietly(worktree / ".git" / "rebase-apply");
  const bool linked = rebase_state_in_gitdir(worktree);
  if (!merge && !apply && !linked) return false;
  (void)git_in_worktree(worktree, {"rebase", "--abort"}, git_limits().remote_query);
  bump_recovered_aborts();
  return true;
}

void bump_recovered_aborts() {
  SyncSettings record = home::read_sync_settings();
  if (record.recovered_aborts < std::numeric_limits<std::uint32_t>::max())
    ++record.recovered_aborts;
  (void)write_record(record);
}

std::string failure_reason(const GitError& error) {
  if (is_missing_repository(error)) return "remote-404";
  switch (error.kind) {
    case GitError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitError::Kind::Timeout:
      return "timeout";
    case GitError::Kind::Nonzero:
      return "nonzero: " + std::string(base::trim_white_space(error.detail));
    case GitError::Kind::Io:
      return "io: " + error.detail;
  }
  return {};
}

SyncSettings apply_outcome(SyncSettings record, const std::optional<GitError>& failure,
                           const std::string& now) {
  if (!failure) {
    record.consecutive_failures = 0;
    record.last_failure_reason.reset();
    record.last_failure_ts.reset();
    record.next_retry_after_ts.reset();
    return record;
  }
  record.last_failure_ts = now;
  record.last_failure_reason = failure_reason(*failure);
  if (is_missing_repository(*failure)) {
    record.state = SyncState::Failing;
    return record;
  }
  if (record.consecutive_failures < std::numeric_limits<std::uint32_t>::max())
    ++record.consecutive_failures;
  record.next_retry_after_ts = next_retry_ts(now, next_delay(record.consecutive_failures));
  return record;
}

void classify(const std::optional<GitError>& failure) {
  (void)write_record(apply_outcome(home::read_sync_settings(), failure, base::now_iso_utc()));
}

std::int64_t next_delay(std::uint32_t failures) {
  switch (failures) {
    case 0:
    case 1:
      return 60;
    case 2:
      return 300;
    case 3:
      return 900;
    case 4:
      return 3600;
    case 5:
      return 21600;
    default:
      return 86400;
  }
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  auto digits = [&](std::size_t pos, std::size_t count) -> std::optional<int> {
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto at = [&](std::size_t pos, std::string_view allowed) {
    return pos < text.size() && allowed.find(text[pos]) != std::string_view::npos;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  const auto hour = digits(11, 2), minute = digits(14, 2), second = digits(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !at(4, "-") || !at(7, "-") ||
      !at(10, "Tt ") || !at(13, ":") || !at(16, ":"))
    return std::nullopt;
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] ||
      (*month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t pos = 19;
  if (at(pos, ".")) {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at(pos, "Zz")) {
    ++pos;
  } else if (at(pos, "+-")) {
    const auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || !at(pos + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const auto days = std::chrono::sys_days(std::chrono::year(*year) / std::chrono::month(*month) /
                                          std::chrono::day(*day))
                        .time_since_epoch()
                        .count();
  return static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::string next_retry_ts(std::string_view now, std::int64_t seconds) {
  const auto parsed = parse_rfc3339(now);
  if (!parsed) return std::string(now);
  return base::format_iso_utc(*parsed + seconds);
}

bool is_backoff_active(const SyncSettings& record, std::string_view now) {
  if (!record.next_retry_after_ts) return false;
  return now < std::string_view(*record.next_retry_after_ts);
}

}  // namespace yav::store
