#include "doctor/session_cleanup.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/perch_record.h"
#include "base/terminal.h"
#include "base/utf8.h"
#include "doctor/perch_scan.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "home/soft_stop.h"
#include "platform/safe_file.h"
#include "platform/system.h"
#include "transport/commands.h"
#include "transport/orphan_wake.h"

namespace yav::doctor {

namespace fs = std::filesystem;

namespace {

enum class Treatment { SoftStop, Remove };

struct Target {
  std::string name;
  fs::path dir;
  Treatment treatment = Treatment::SoftStop;
  bool live_self = false;
  std::vector<std::uint32_t> listeners;
};

std::string resolve_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto env = platform::get_env("YAV_SESSION_ID"); env && base::is_valid_utf8(*env)) return *env;
  // A fresh id matches no perch: the run then only clears the session cache.
  return home::generate_session_id();
}

// The perch in `dir` when its record names the session, with how to treat it; none for a
// perch of another session, one without a record, and every Psyche perch.
std::optional<Target> target_of(const fs::path& dir, const std::string& fragment) {
  auto text =
      platform::read_regular_file(home::info_file_at(dir), 1 << 20, platform::Links::Refuse);
  if (!text || text->find(fragment) == std::string::npos) return std::nullopt;
  // A Psyche perch is its wrapper's to stop, whatever its record holds.
  if (home::is_psyche_perch_path(dir)) return std::nullopt;
  auto info = base::read_info_json(*text);
  if (info && info->state == base::PerchState::Psyche) return std::nullopt;
  Target t;
  t.name = dir_name(dir);
  t.dir = dir;
  t.live_self = info && info->state == base::PerchState::Live;
  // A working perch, and a record nothing can read, are removed; every other kind keeps its
  // record and spool.
  if (!info || info->state == base::PerchState::Working) t.treatment = Treatment::Remove;
  t.listeners = transport::perch_listener_pids(t.name, dir);
  return t;
}

// Why `t` must be kept rather than removed; none when it may go.
std::optional<std::string> keep_reason(const Target& t) {
  if (has_nested_children(t.dir)) return std::string("it holds nested perches");
  auto waiting = undelivered_rows(t.dir);
  if (!waiting) return fmt::format("its spool cannot be read: {}", waiting.error());
  if (*waiting > 0) return fmt::format("{} undelivered message(s) kept", *waiting);
  return std::nullopt;
}

}  // namespace

std::size_t cleanup_session(const std::optional<std::string>& session_id,
                            const CleanupOptions& options) {
  const std::string id = resolve_session_id(session_id);
  // The hooks' cache of which perch is whose session: stale once a session is cleaned.
  std::error_code ec;
  fs::remove(home::yavery_dir() / ".session-cache", ec);

  auto dirs = candidate_dirs(home::yavery_dir());
  if (!dirs) return 0;
  const std::string fragment = fmt::format("\"session_id\":\"{}\"", id);
  std::vector<Target> targets;
  for (const auto& dir : *dirs) {
    if (auto t = target_of(dir, fragment)) targets.push_back(std::move(*t));
  }

  // A listener ends by itself once its `ready` marker is gone; the rest are ended by force.
  for (const auto& t : targets) home::soft_stop_perch(t.dir);
  if (!options.finish) return targets.size();
  // Without the wake a wrapper would notice its Self's end only at its next pulse, minutes
  // later; with it, it gives its Psyche the final turn now and the pair ends.
  for (const auto& t : targets) {
    if (t.live_self && home::is_wrapper_alive(t.name)) (void)transport::wake_orphan_check(t.name);
  }
  std::vector<transport::PerchListener> listeners;
  for (const auto& t : targets) {
    for (auto pid : t.listeners) listeners.push_back({t.name, pid});
  }
  transport::end_perch_listeners(listeners);

  for (const auto& t : targets) {
    std::string line;
    if (t.treatment == Treatment::Remove) {
      if (auto keep = keep_reason(t)) {
        line =
            fmt::format("KEPT:{} (session cleanup — soft-stopped, not removed: {})", t.name, *keep);
      } else if (auto removed = remove_perch_tree(t.dir); !removed) {
        line = fmt::format("KEPT:{} (session cleanup — soft-stopped, could not remove: {})", t.name,
                           removed.error());
      } else {
        line = fmt::format("CLEANED:{} (session cleanup)", t.name);
      }
    } else {
      line = fmt::format("CLEANED:{} (session cleanup)", t.name);
    }
    if (options.report) base::yav_status(fmt::format("✖ {}", line));
  }
  return targets.size();
}

int run_cleanup_session(const std::optional<std::string>& session_id) {
  cleanup_session(session_id, CleanupOptions{});
  return 0;
}

}  // namespace yav::doctor
