/*
 * Gives each sub-agent a perch of its own under the Self perch of its session, driven by the
 * SubagentStart and SubagentStop hooks. Both hooks first read the hook input to find the parent
 * perch: by session id when one is given, otherwise by parent pid. On start, the worker's number
 * comes from a per-parent counter advanced under a lock, its folder, `ready` marker and `working`
 * record are written, and the sub-agent is told its id. On stop, the worker whose record carries
 * the ended sub-agent's id is found and soft-stopped.
 */
#include "hooks/worker_perch.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/atomic_write.h"
#include "base/perch_record.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "home/perches_stamp.h"
#include "home/soft_stop.h"
#include "home/text_file.h"
#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "hooks/message_block.h"
#include "platform/utf8_path.h"

namespace yav::hooks {

namespace fs = std::filesystem;

namespace {

// Returns the stored counter plus one, so "7\n" trims to "7" and gives 8. A missing or unreadable
// file, empty or non-digit text, or any parse error starts again at 1. A stored value at or above
// UINT32_MAX also gives 1, so the increment never wraps.
std::uint32_t next_number(const fs::path& counter) {
  auto text = home::read_utf8_file(counter);
  if (!text) return 1;
  std::string_view digits = base::trim_white_space(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 1;
  for (char c : digits) {
    if (c < '0' || c > '9') return 1;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value >= UINT32_MAX) return 1;
  return static_cast<std::uint32_t>(value + 1);
}

// Each field is set only when it was found and, for the ids, only when it looks plausible.
struct SubagentInput {
  std::optional<SelfPerch> parent;
  std::optional<std::string> session_id;
  std::optional<std::string> agent_id;
};

SubagentInput read_subagent_input() {
  const std::string input = read_hook_input();
  const HookFields fields = read_hook_fields(input, {"session_id", "agent_id"});
  SubagentInput in;
  // A plausible session id is looked up by session only, and there is no pid fallback when that
  // lookup fails. The parent-pid lookup is used only when the input parsed but gave no usable
  // session id.
  if (auto sid = fields.get_nonempty("session_id"); sid && is_plausible_session_id(*sid)) {
    in.session_id = sid;
    in.parent = find_perch_by_session(*sid);
  } else if (!fields.malformed) {
    in.parent = find_perch_by_parent_pid();
  }
  if (auto aid = fields.get_nonempty("agent_id"); aid && is_plausible_session_id(*aid)) {
    in.agent_id = aid;
  }
  return in;
}

}  // namespace

std::optional<std::string> spawn_worker_perch(std::string_view parent_id,
                                              const std::optional<std::string>& session_id,
                                              const std::optional<std::string>& agent_id) {
  auto parent_dir = home::perch_dir(parent_id);
  if (!parent_dir) return std::nullopt;
  const fs::path counter = *parent_dir / ".working-counter";
  std::uint32_t n = 1;
  {
    // Without the lock (no parent folder yet, a wedged holder) numbering goes on unserialised.
    auto lock = home::lock_record(counter);
    n = next_number(counter);
    std::error_code ec;
    // The counter is stored only when the parent folder exists as a directory. Otherwise `n` is
    // used unstored, and the next call reads the same value again.
    if (fs::is_directory(*parent_dir, ec))
      (void)base::atomic_write_string(counter, std::to_string(n));
  }
  // For example, parent "alice" with a stored counter of 2 gives "alice-w3".
  const std::string worker = fmt::format("{}-w{}", parent_id, n);
  auto dir = home::nested_perch_dir(parent_id, worker);
  if (!dir) return std::nullopt;
  std::error_code ec;
  // Creating the inbox also creates the worker folder itself, and any failure returns before a
  // record is written.
  fs::create_directories(home::inbox_dir_at(*dir), ec);
  if (ec) return std::nullopt;
  (void)home::mark_perch_ready(*dir);
  base::InfoJson info;
  info.yav_id = worker;
  info.started = base::now_local_offset();
  info.mode = "working";
  // The record holds pid 0 and state Working. `find_worker_perch` matches only Working records.
  info.pid = base::PidValue::number(0);
  info.session_id = session_id.value_or("");
  info.state = base::PerchState::Working;
  info.parent_id = std::string(parent_id);
  info.agent_id = agent_id;
  if (!home::write_perch_record(home::info_file_at(*dir), base::write_info_json(info))) {
    return std::nullopt;
  }
  return worker;
}

// Scans `nested/` of the parent and returns the first worker folder whose record is Working and
// carries `agent_id`. An iteration error ends the scan with none. A record without an agent id
// never compares equal, so it is never found here.
std::optional<SelfPerch> find_worker_perch(std::string_view parent_id, std::string_view agent_id) {
  auto parent_dir = home::perch_dir(parent_id);
  if (!parent_dir) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(*parent_dir / "nested", ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = platform::utf8_of(it->path().filename());
    if (!home::is_worker_perch(name)) continue;
    // Composed again so that a `nested` folder or a worker folder that is a link is no
    // perch: stopping it would delete files wherever the link points.
    auto dir = home::nested_perch_dir(parent_id, name);
    if (!dir) continue;
    auto info = base::read_info_file(home::info_file_at(*dir));
    if (!info || info->state != base::PerchState::Working || info->agent_id != agent_id) continue;
    return SelfPerch{info->yav_id, std::move(*info), std::move(*dir)};
  }
  return std::nullopt;
}

std::string worker_perch_context(std::string_view parent_id, std::string_view worker_id) {
  return fmt::format(
      "{} You are a sub-agent of \"{}\". Your yav perch is \"{}\": other agents can "
      "reach you with \"$YAV\" send {} <from>, and you send as yourself with \"$YAV\" send "
      "<target> {}. The perch is stopped when you finish.",
      kWorkingPerchNotice, parent_id, worker_id, worker_id, worker_id);
}

// Always status 0: a missing parent or a failed spawn only means no context is emitted.
int run_hook_subagent_start() {
  const SubagentInput in = read_subagent_input();
  if (!in.parent) return 0;
  auto worker = spawn_worker_perch(in.parent->id, in.session_id, in.agent_id);
  if (!worker) return 0;
  emit_hook_context("SubagentStart", worker_perch_context(in.parent->id, *worker));
  return 0;
}

int run_hook_subagent_stop() {
  const SubagentInput in = read_subagent_input();
  // The agent id is the only lookup key, so without one nothing is stopped.
  if (!in.parent || !in.agent_id) return 0;
  if (auto worker = find_worker_perch(in.parent->id, *in.agent_id)) {
    home::soft_stop_perch(worker->dir);
  }
  return 0;
}

}  // namespace yav::hooks
