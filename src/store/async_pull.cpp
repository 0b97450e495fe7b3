#include "store/async_pull.h"

#include "base/time_text.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/sync_settings.h"
#include "store/remote_sync.h"
#include "store/store_git.h"

namespace yav::store {

namespace {

// Names come from a command line: checked before they become a path or a branch, so that
// "../.." can never point git at some other repository.
void pull_one(const std::string& branch, const home::PathResult& worktree) {
  if (!worktree || !has_git_marker(*worktree)) return;
  if (auto refused = origin_refusal(*worktree)) {
    refuse_remote(*refused);
    return;
  }
  (void)pull_worktree(branch, *worktree, PullWhenBusy::Skip);
}

}  // namespace

void async_pull(std::string_view agent, std::optional<std::string_view> project) {
  const home::SyncSettings record = home::read_sync_settings();
  if (record.state != home::SyncState::Enabled) return;
  if (is_backoff_active(record, base::now_iso_utc())) return;
  if (home::validate_id_chars(agent))
    pull_one(home::agent_branch(agent), home::agent_worktree_path(agent));
  if (project && home::validate_id_chars(*project))
    pull_one(home::project_branch(*project), home::project_worktree_path(*project));
}

}  // namespace yav::store
