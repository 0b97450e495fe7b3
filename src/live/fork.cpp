/*
 * Starts a new agent from an existing one by copying its stored files from one agent worktree to
 * the other. fork_files_only checks both ids, refuses a new id that already has an info file,
 * makes both worktrees, then copies live_context.md, which is required, and memformat.xml, which
 * is optional, through copy_regular. copy_regular reads the whole source through a descriptor that
 * does not follow links and replaces the target with an atomic write. The new agent's tracked
 * record is then refreshed and the copied files are committed. Only a failed memformat copy or
 * commit is reported on standard error while the fork still succeeds.
 */
#include "live/fork.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/project_name.h"
#include "platform/console_text.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/payload_commit.h"
#include "store/tracked_identity.h"
#include "store/worktree.h"

namespace yav::live {
namespace fs = std::filesystem;
namespace {

void say_line(const std::string& line) {
  std::string text = line + "\n";
  platform::write_text(stderr, text);
  std::fflush(stderr);
}

// Copies a regular file byte for byte; the destination is replaced whole. A link or any
// other kind of file is refused, so nothing outside the store is copied into it.
tl::expected<void, std::error_code> copy_regular(const fs::path& from, const fs::path& to) {
  // Opened without blocking, so a special file is turned away by the kind check below instead of
  // being waited on.
  auto fd = platform::open_file(from, {.read = true, .no_follow = true, .non_blocking = true});
  if (!fd) return tl::unexpected(fd.error());
  // The kind is read from the open descriptor, so the file checked is the one that is then read.
  auto status = platform::status_of(fd->get());
  if (!status) return tl::unexpected(status.error());
  if (status->kind != platform::FileKind::Regular)
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string data;
  char buffer[65536];
  // Reads until read_some reports 0 bytes; the whole file is held in memory before anything is
  // written.
  while (true) {
    auto n = platform::read_some(fd->get(), buffer, sizeof buffer);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) break;
    data.append(buffer, *n);
  }
  auto written = base::atomic_write_string(to, data);
  if (!written) return tl::unexpected(written.error().code);
  return {};
}

}  // namespace

tl::expected<void, std::string> fork_files_only(std::string_view src, std::string_view new_id) {
  if (auto ok = base::validate_id(src); !ok) {
    return tl::unexpected(fmt::format("INVALID_SRC:{} ({})", src, ok.error().message()));
  }
  if (auto ok = base::validate_id(new_id); !ok) {
    return tl::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, ok.error().message()));
  }
  // Two distinct valid ids are needed; forking an agent onto itself is refused.
  if (src == new_id) {
    return tl::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
  }
  std::error_code ec;
  // A perch folder that is a symbolic link is refused by the composer: no fork onto it.
  auto info = home::info_file(new_id);
  // A new id whose info path cannot be formed is also answered as a collision, and so is any
  // existing entry there, including a link.
  if (!info || fs::exists(fs::symlink_status(*info, ec))) {
    return tl::unexpected(
        fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
  }
  (void)store::ensure_agent_worktree(src);
  (void)store::ensure_agent_worktree(new_id);

  auto from_path = home::agent_worktree_path(src);
  auto to_path = home::agent_worktree_path(new_id);
  if (!from_path || !to_path) {
    return tl::unexpected(
        fmt::format("COPY_FAILED:{} -> {} ({})", src, new_id,
                    (!from_path ? from_path.error() : to_path.error()).message()));
  }
  const fs::path from_dir = *from_path;
  const fs::path to_dir = *to_path;
  const fs::path from = from_dir / "live_context.md";
  const fs::path to = to_dir / "live_context.md";
  // A dangling link counts as present here and is then refused by copy_regular as not a regular
  // file.
  if (!fs::exists(fs::symlink_status(from, ec))) {
    return tl::unexpected(fmt::format(
        "NO_CONTEXT:{} (no agents/{}/live_context.md \u2014 nothing to fork)", src, src));
  }
  // The error is ignored; a missing folder surfaces as COPY_FAILED from the copy.
  fs::create_directories(to_dir, ec);
  if (auto copied = copy_regular(from, to); !copied) {
    return tl::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", platform::utf8_of(from),
                                      platform::utf8_of(to), copied.error().message()));
  }

  // Whether memformat was copied decides both the committed files and the commit subject.
  bool memformat = false;
  if (fs::exists(fs::symlink_status(from_dir / "memformat.xml", ec))) {
    auto copied = copy_regular(from_dir / "memformat.xml", to_dir / "memformat.xml");
    if (copied) {
      memformat = true;
    } else {
      say_line(
          fmt::format("[fork] memformat copy failed (non-fatal): {}", copied.error().message()));
    }
  }

  const bool rewritten =
      store::bump_tracked_agent_info(new_id, "commune", home::derive_current_repo_names(),
                                     home::head_branch_or_empty(store::current_dir_or_dot()));
  std::vector<std::string> files{"live_context.md"};
  if (memformat) files.emplace_back("memformat.xml");
  // info.json is committed only when bump_tracked_agent_info reports that it rewrote the record.
  if (rewritten) files.emplace_back("info.json");
  auto committed = store::commit_agent_payload(
      new_id, files,
      store::compose_commit_subject("context-save", new_id,
                                    memformat ? "memformat" : "live_context", "fork"));
  if (!committed) {
    say_line(fmt::format("[fork] tracked commit failed for {} (payload still on disk): {}", new_id,
                         committed.error().display()));
  }
  // Success is returned even when the commit failed, since the copied files are already on disk.
  return {};
}

}  // namespace yav::live
