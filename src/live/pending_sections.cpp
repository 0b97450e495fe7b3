#include "live/pending_sections.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "platform/console_text.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::live {
namespace fs = std::filesystem;
namespace {

void warn_red(std::string_view message) {
  std::string line = fmt::format("\x1b[31m\u26a0 {}\x1b[0m\n", message);
  platform::write_text(stderr, line);
  std::fflush(stderr);
}

// The stored file's bytes, or the empty text when it does not exist yet.
tl::expected<std::string, std::error_code> read_stored(const fs::path& path) {
  auto text = base::read_file(path, platform::Links::Refuse);
  if (text) return *text;
  if (text.error().code == std::errc::no_such_file_or_directory) return std::string();
  return tl::unexpected(text.error().code);
}

// The part of a section that shows it is already in the stored file: the heading line and
// the content up to its last non-blank character (a later amendment trims the file's end).
std::string section_key(std::string_view heading, const DropFile& drop) {
  std::string section = pending_section_text(heading, drop);
  return std::string(base::trim_end_white_space(std::string_view(section).substr(1)));
}

// Whether `text` holds the section whose key is `key`: the key, then nothing but white
// space up to the end or to the next heading line. A bare prefix is not enough: a drop file
// "pending-1" written in the same second as an earlier "pending-10" is a section of its own.
bool holds_section(std::string_view text, std::string_view key) {
  for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
    std::string_view rest = text.substr(at + key.size());
    const auto next = rest.find("\n## ");
    if (base::trim_white_space(rest.substr(0, next)).empty()) return true;
  }
  return false;
}

}  // namespace

std::optional<DropFile> read_drop_file(const fs::path& project_dir, std::string_view self_id,
                                       std::string_view kind) {
  if (!base::validate_id(self_id)) return std::nullopt;
  fs::path folder = project_dir / ".claude";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  fs::path file = folder / platform::path_from_utf8(fmt::format("{}-{}.md", self_id, kind));
  auto fd = platform::open_file(file, {.read = true, .no_follow = true, .non_blocking = true});
  if (!fd) return std::nullopt;
  auto status = platform::status_of(fd->get());
  if (!status || status->kind != platform::FileKind::Regular) return std::nullopt;
  if (status->size > kMaxDropFileBytes) return std::nullopt;
  DropFile drop;
  char buffer[65536];
  while (true) {
    auto n = platform::read_some(fd->get(), buffer, sizeof buffer);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    drop.content.append(buffer, *n);
    if (drop.content.size() > kMaxDropFileBytes) return std::nullopt;
  }
  if (!base::is_valid_utf8(drop.content)) return std::nullopt;
  drop.modified = status->modified;
  return drop;
}

std::string pending_section_text(std::string_view heading, const DropFile& drop) {
  std::string section = fmt::format("\n## {} (written {})\n{}", heading,
                                    base::format_local_offset_at(drop.modified), drop.content);
  if (drop.content.empty() || drop.content.back() != '\n') section.push_back('\n');
  return section;
}

bool append_pending_sections(std::string& output, const fs::path& project_dir,
                             std::string_view self_id, AgentWorktree ensure) {
  if (!base::validate_id(self_id)) return false;
  if (ensure == AgentWorktree::Ensure) (void)store::ensure_agent_worktree(self_id);
  auto worktree = home::agent_worktree_path(self_id);
  if (!worktree) return false;
  const fs::path stored = *worktree / "live_context.md";

  // Taken at the first waiting drop file and kept to the commit: another writer of the stored
  // context must not rewrite it from what it read before this append, nor this one from
  // before another's.
  std::optional<tl::expected<store::WorktreeLock, store::WorktreeLockError>> lock;
  std::optional<store::Stamp> provenance;
  std::vector<std::string_view> written_kinds;
  bool appended = false;
  for (const PendingKind& kind : kPendingKinds) {
    auto drop = read_drop_file(project_dir, self_id, kind.kind);
    if (!drop) continue;
    std::string section = pending_section_text(kind.heading, *drop);
    std::string key = section_key(kind.heading, *drop);

    auto fail = [&](const std::string& why) {
      warn_red(fmt::format(
          "psyche-download: failed to append pending {} for {} to {}: {} (drop file retained "
          "for retry)",
          kind.kind, self_id, platform::utf8_of(stored), why));
    };
    std::error_code ec;
    fs::create_directories(stored.parent_path(), ec);
    if (!lock) {
      // The commit's provenance asks git: taken before the lock, not in it.
      provenance = store::stamp();
      lock = store::lock_worktree(*worktree);
    }
    if (!*lock) {
      fail((*lock).error().display());
      continue;
    }
    auto current = read_stored(stored);
    if (!current) {
      fail(current.error().message());
      continue;
    }
    // A download while the drop file still waits finds its section from an earlier one.
    if (!holds_section(*current, key)) {
      auto written = base::atomic_write_string(stored, *current + section);
      if (!written) {
        fail(written.error().code.message());
        continue;
      }
      written_kinds.push_back(kind.heading);
    } else if (output.find(key) != std::string::npos) {
      continue;
    }
    if (!output.empty() && output.back() != '\n') output.push_back('\n');
    output += section;
    appended = true;
  }
  if (!written_kinds.empty()) {
    // Committed like any other write, so no pull or later writer finds it uncommitted. A
    // failed commit leaves the section in the file, where the next commit or pull takes it.
    std::string what;
    for (auto heading : written_kinds) what += (what.empty() ? "" : ", ") + std::string(heading);
    auto committed = store::commit_in_worktree(
        *worktree, {"live_context.md"},
        store::compose_commit_subject("pending", self_id, "live_context", what),
        store::TrailerScope::Agent, store::git_limits().write, *provenance);
    if (committed) store::sync_after_commit(home::agent_branch(self_id), *worktree);
  }
  return appended;
}

}  // namespace yav::live
