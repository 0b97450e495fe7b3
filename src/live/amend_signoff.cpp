#include "live/amend_signoff.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/commune_cursor.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/project_name.h"
#include "home/text_file.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "store/git_runner.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/stamp.h"
#include "store/tracked_identity.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::live {
namespace fs = std::filesystem;
namespace {

std::atomic<bool> warned{false};

void warn_once(std::string_view self_id, std::string_view error) {
  if (warned.exchange(true)) return;
  std::string line = fmt::format(
      "WARNING: tracked commit failed for {}: {} (payload still on disk; further failures "
      "silenced)\n",
      self_id, error);
  platform::write_text(stderr, line);
  std::fflush(stderr);
}

}  // namespace

tl::expected<AmendSignoffOutcome, std::string> amend_signoff_result(std::string_view self_id,
                                                                    std::string_view message) {
  const std::string body(base::trim_white_space(message));
  if (body.empty()) return tl::unexpected(std::string("empty amendment body"));
  if (!base::validate_id(self_id)) return tl::unexpected(fmt::format("INVALID_ID:{}", self_id));

  fs::path folder;
  std::optional<std::string> store_failure;
  if (auto worktree = store::ensure_agent_worktree(self_id)) {
    folder = *worktree;
  } else {
    auto path = home::agent_worktree_path(self_id);
    if (!path) return tl::unexpected(path.error().message());
    folder = *path;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return tl::unexpected(fmt::format("failed to create worktree dir: {}", ec.message()));
    store_failure = worktree.error().display();
  }

  // What asks git about the current repository is taken before the lock, so that writers
  // queued behind this one wait for the file and the commit only.
  const store::Stamp provenance = store::stamp();
  const std::vector<std::string> names = home::derive_current_repo_names();
  const std::string branch = home::head_branch_or_empty(store::current_dir_or_dot());

  // From the read to the commit: another writer of the stored context (an amendment, a
  // download's pending sections, the routing) must neither slip its change in between and
  // lose it, nor break this commit on git's index lock.
  auto lock = store::lock_worktree(folder);
  if (!lock)
    return tl::unexpected(fmt::format("failed to lock worktree: {}", lock.error().display()));

  const fs::path path = folder / "live_context.md";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) {
    // A store that could not be set up may hold the context where it is not found now: that
    // is said, never taken for an agent without one.
    if (store_failure) {
      return tl::unexpected(fmt::format(
          "STORE_FAILED:{} (nothing amended \u2014 the history store could not be set up: {})",
          self_id, *store_failure));
    }
    return tl::unexpected(
        fmt::format("NO-CONTEXT:{} (nothing to amend \u2014 no stored context)", self_id));
  }
  if (store_failure) warn_once(self_id, *store_failure);
  // Through a link the amendment would take in, and commit, a file from outside the store.
  auto previous = home::read_utf8_file(path, platform::Links::Refuse);
  if (!previous) {
    return tl::unexpected(
        fmt::format("failed to read context file: {}", previous.error().code.message()));
  }
  const std::string amended = fmt::format(
      "{}\n\n## Post-Signoff Amendment ({})\n{}{}\n", base::trim_end_white_space(*previous),
      base::now_local_offset(), store::yaml_frontmatter(provenance), body);
  if (auto written = base::atomic_write_string(path, amended); !written) {
    return tl::unexpected(
        fmt::format("failed to write amended context: {}", written.error().code.message()));
  }

  home::write_last_commune_epoch(self_id, std::max<std::int64_t>(0, platform::unix_now()));
  const bool rewritten = store::bump_tracked_agent_info(self_id, "signoff", names, branch);
  std::vector<std::string> files{"live_context.md"};
  if (rewritten) files.emplace_back("info.json");
  auto committed = store::commit_in_worktree(
      folder, files, store::compose_commit_subject("amend-signoff", self_id, "live_context", body),
      store::TrailerScope::Agent, store::git_limits().write, provenance);
  if (committed) {
    store::sync_after_commit(home::agent_branch(self_id), folder);  // once the lock is released
  } else {
    warn_once(self_id, committed.error().display());
  }
  return AmendSignoffOutcome{};
}

}  // namespace yav::live
