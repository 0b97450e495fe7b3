/*
 * Finds a file-drop announcement in a poll message and hands it once to a dispatcher, which is
 * either the wrapper or a test recorder. It also builds the commune envelope a drop becomes and
 * routes a commune body into the stored context. Finally, it accepts an announced path only when
 * it names the Self's own drop file under its recorded cwd.
 */
#include "wrapper/file_drop.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/event_escape.h"
#include "base/text.h"
#include "commune/two_slice_routing.h"
#include "home/layout.h"
#include "platform/utf8_path.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"
#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

bool is_link(const fs::path& path) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(path, ec));
}

}  // namespace

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view msg) {
  // This cheap case-insensitive test runs first, so an ordinary message passes through without
  // being logged or parsed.
  if (base::ascii_lower(msg).find("<event type=\"file_drop\"") == std::string::npos) {
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line("[FILE-DROP] received file_drop control message");
  auto drop = parse_file_drop_event(msg);
  if (!drop) {
    dispatcher.log_line(fmt::format(
        "[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch",
        msg.size()));
    return FileDropOutcome::Miss;
  }
  dispatcher.log_line(
      fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop->kind, drop->path));
  return dispatcher.dispatch_drop(drop->kind, drop->path);
}

std::string compose_commune_payload(std::string_view timestamp, const store::Stamp& stamp,
                                    std::string_view body) {
  return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\"{}>{}</EVENT>", timestamp,
                     store::event_attrs(stamp), base::event_body_escape(body));
}

commune::RouteOutcome route_inbound_commune_body(std::string_view self_id, std::string_view body,
                                                 std::string_view source) {
  // Under the agent worktree's lock, like every write of the stored context.
  std::optional<store::WorktreeLock> held;
  // The lock is held only when the worktree exists and locking succeeds; otherwise routing still
  // runs. `held` releases the lock when the function returns.
  if (auto worktree = store::ensure_agent_worktree(self_id)) {
    if (auto l = store::lock_worktree(*worktree)) held.emplace(std::move(*l));
  }
  return commune::route_two_slice_with_precedence(
      self_id, body, "commune-inbound", commune::short_subject(body, "commune-inbound"), source);
}

std::optional<std::string> trusted_drop_path(std::string_view self_id, std::string_view self_cwd,
                                             std::string_view kind, std::string_view path) {
  // An empty recorded cwd leaves nothing to compare against, so every path is refused.
  if (self_cwd.empty() || (kind != "commune" && kind != "signoff")) return std::nullopt;
  const fs::path cwd = platform::path_from_utf8(self_cwd);
  if (!cwd.is_absolute()) return std::nullopt;
  // Each part is checked, so a cwd such as "/a/../b" is refused rather than resolved to another
  // folder.
  for (const auto& part : cwd) {
    if (part == "." || part == "..") return std::nullopt;
  }
  const fs::path dir = cwd / ".claude";
  const fs::path expected = dir / platform::path_from_utf8(fmt::format("{}-{}.md", self_id, kind));
  // The announcement carries forward slashes; compare the same form.
  std::string want = home::to_forward_slash(expected);
  std::string got(path);
  // A trailing separator on the recorded cwd would give "//": fold repeated slashes.
  auto fold = [](std::string s) {
    std::string out;
    for (char c : s) {
      // Example: "/p//.claude/s-commune.md" folds to "/p/.claude/s-commune.md", so a cwd recorded
      // as "/p/" still matches.
      if (c == '/' && !out.empty() && out.back() == '/') continue;
      out += c;
    }
    return out;
  };
  if (fold(want) != fold(got)) return std::nullopt;
  // The path is refused when either place is a symbolic link, even though the text matched.
  if (is_link(dir) || is_link(expected)) return std::nullopt;
  return platform::utf8_of(expected);
}

}  // namespace yav::wrapper
