/*
 * Looks for a running git whose canonical working folder is the store's root or lies below it. Any
 * doubt answers yes: a root that cannot be resolved, or an empty process list. That way a git lock
 * is kept rather than taken for one left behind.
 */
#include "store/git_processes.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "base/text.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

bool is_git(const platform::ProcessInfo& info) {
  const std::string name = base::ascii_lower(info.name);
  // A zombie ('Z') has already ended and holds nothing. The name is lowercased first, so "GIT.EXE"
  // matches as well.
  return info.state != 'Z' && (name == "git" || name == "git.exe");
}

bool lies_in(const fs::path& dir, const fs::path& root) {
  // Compares whole path parts, not characters. With root /s/t, the dir /s/t/a lies in it but /s/tx
  // does not, because "tx" differs from "t". With root "/s/t/", the only unmatched part left is
  // the empty one, which still counts.
  auto [at_root, at_dir] = std::mismatch(root.begin(), root.end(), dir.begin(), dir.end());
  // A trailing separator makes an empty last part of `root`.
  return at_root == root.end() || (std::next(at_root) == root.end() && at_root->empty());
}

}  // namespace

bool git_runs_in(const fs::path& root) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec) return true;
  const auto pids = platform::list_process_ids();
  if (pids.empty()) return true;
  for (const auto pid : pids) {
    auto info = platform::read_process(pid);
    if (!info || !is_git(*info)) continue;
    std::error_code cwd_error;
    const fs::path cwd = fs::canonical(platform::working_dir_of(pid), cwd_error);
    // Gone meanwhile, or another account's process: not one of this store's.
    if (cwd_error) continue;
    if (lies_in(cwd, base)) return true;
  }
  return false;
}

}  // namespace yav::store
