/*
 * Lists the worktree folders under the tracked root's `agents` and `projects` groups, and runs git
 * to list a repository's local branches. The folder scan skips whatever it cannot read instead of
 * failing, while a failed git call is passed back as its error.
 */
#include "store/worktree_list.h"

#include <sstream>
#include <system_error>

#include "base/utf8.h"
#include "home/layout.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/store_git.h"

namespace yav::store {

namespace fs = std::filesystem;

std::vector<fs::path> enumerate_worktrees() {
  std::vector<fs::path> found;
  for (const char* group : {"agents", "projects"}) {
    std::error_code ec;
    fs::directory_iterator it(home::tracked_root() / platform::path_from_utf8(group), ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      // An error while advancing ends only this group's scan; entries found so far are kept.
      if (ec) break;
      std::error_code entry_ec;
      if (!it->is_directory(entry_ec) || entry_ec) continue;
      // `symlink_status` does not follow links, so a `.git` file of a linked worktree or a `.git`
      // link counts as found.
      if (fs::exists(fs::symlink_status(it->path() / ".git", entry_ec)))
        found.push_back(it->path());
    }
  }
  return found;
}

tl::expected<std::vector<std::string>, GitError> list_local_branches(const fs::path& dir) {
  auto listed = run_store_git(
      {"-C", base::decode_lossy(platform::utf8_of(dir)), "branch", "--format=%(refname:short)"},
      std::nullopt, kRemoteQueryLimit);
  if (!listed) return tl::unexpected(listed.error());
  std::vector<std::string> branches;
  std::istringstream in(*listed);
  // Git prints one short name per line.
  for (std::string line; std::getline(in, line);) {
    const auto name = base::trim_white_space(line);
    if (!name.empty()) branches.emplace_back(name);
  }
  return branches;
}

}  // namespace yav::store
