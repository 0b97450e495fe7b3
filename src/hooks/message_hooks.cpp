#include "hooks/message_hooks.h"

#include <chrono>
#include <string_view>

#include "base/trace.h"
#include "home/perch_enum.h"
#include "home/project_name.h"
#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "hooks/permission_gate.h"
#include "hooks/spool_handout.h"
#include "hooks/worker_perch.h"
#include "platform/child.h"
#include "platform/program_to_start.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/inbox.h"

namespace yav::hooks {

namespace {

// The perch whose messages this hook hands out. A sub-agent's tool calls carry its
// `agent_id` besides the parent session's id: they get the sub-agent's own worker perch,
// never the messages that wait for the Self.
std::optional<SelfPerch> session_perch(const std::string& input) {
  const HookFields fields = read_hook_fields(input, {"session_id", "agent_id"});
  if (fields.malformed) return std::nullopt;
  std::optional<SelfPerch> self;
  if (auto sid = fields.get_nonempty("session_id")) {
    if (!is_plausible_session_id(*sid)) return std::nullopt;
    self = find_perch_by_session(*sid);
  } else {
    self = find_perch_by_parent_pid();
  }
  if (!self) return std::nullopt;
  if (auto agent = fields.get("agent_id")) return find_worker_perch(self->id, *agent);
  return self;
}

// The perch that stopped while it was this session's (the gate's second look): none for a
// sub-agent's call, whose own perch is its worker perch.
std::optional<std::string> stopped_session_perch(const std::string& input) {
  const HookFields fields = read_hook_fields(input, {"session_id", "agent_id"});
  if (fields.malformed || fields.get("agent_id")) return std::nullopt;
  const auto sid = fields.get_nonempty("session_id");
  if (!sid || !is_plausible_session_id(*sid)) return std::nullopt;
  auto stopped = home::stopped_session_perch(*sid);
  if (!stopped) return std::nullopt;
  return stopped->info.yav_id;
}

// How long a hook waits for the spool's drain lock. Whoever holds it (the listener, or the
// hook of a parallel tool call) is handing the rows out itself, and a hook must not hold up
// its tool call.
constexpr std::chrono::milliseconds kHookLockWait{100};

// The spool held nothing more for this hand-out: the markers go, and only then is the spool
// looked at once more. A sender stores its row before it sets the marker, so one that races
// this hand-out either sets the marker after it was cleared here or has its row seen by the
// look, which sets the marker again.
void clear_markers_when_empty(const SelfPerch& perch, SpoolHandout& handout) {
  transport::clear_has_messages_at(perch.dir);
  transport::clear_has_deferred_at(perch.dir);
  auto waiting = handout.waiting_since();
  if (!waiting) {
    base::trace_line("yav hook: cannot look at the spool again: " + waiting.error());
    transport::set_has_messages_at(perch.dir);
    return;
  }
  if (waiting->direct || waiting->deferred) transport::set_has_messages_at(perch.dir);
  if (waiting->deferred) transport::set_has_deferred_at(perch.dir);
}

// True when it printed the hook's answer (with the permission `allow`, when given).
bool deliver_waiting(const SelfPerch& perch, std::string_view event, bool allow = false) {
  // The markers stay until the rows are marked delivered: a hook killed before then, or one
  // that fails, leaves them for the next hook or the listener.
  if (!transport::has_messages_at(perch.dir) && !transport::has_deferred_at(perch.dir)) {
    return false;
  }
  auto handout = SpoolHandout::take(perch.dir, kHookLockWait);
  if (!handout) {
    if (!handout.error().busy) {
      base::trace_line("yav hook: spool hand-out failed: " + handout.error().text);
    }
    return false;
  }
  const bool handed = !handout->messages().empty();
  if (handed) {
    if (!emit_hook_context(event, render_handed_out(handout->messages(), handout->more_waiting()),
                           allow)) {
      base::trace_line("yav hook: the message block could not be written; the messages wait");
      return false;
    }
    if (auto r = handout->commit(); !r) {
      // Written but not marked: the messages come again, which is better than never.
      base::trace_line("yav hook: handed-out messages not marked delivered: " + r.error());
      return true;
    }
    if (handout->more_waiting()) return true;
  }
  clear_markers_when_empty(perch, *handout);
  return handed;
}

}  // namespace

int run_hook_check() {
  const std::string input = read_hook_input();
  const auto perch = session_perch(input);
  // One answer: the waiting messages and the permission decision share one object.
  const bool allow = gate_allows(input, perch ? std::optional(perch->id) : std::nullopt,
                                 [&] { return stopped_session_perch(input); });
  const bool answered = perch && deliver_waiting(*perch, "PreToolUse", allow);
  if (allow && !answered) emit_hook_context("PreToolUse", "", true);
  return 0;
}

int run_hook_prompt(const StartPull& start_pull) {
  const std::string input = read_hook_input();
  auto perch = session_perch(input);
  if (!perch) return 0;
  if (perch->info.state == base::PerchState::Live && start_pull) start_pull(*perch);
  deliver_waiting(*perch, "UserPromptSubmit");
  return 0;
}

void start_sync_pull_async(const SelfPerch& perch) {
  const auto self = platform::program_to_start();
  if (self.empty()) return;
  platform::ChildSpec spec;
  spec.argv = {platform::utf8_of(self), "sync-pull-async", "--agent", perch.id};
  if (auto project = home::resolve_self_project_name_via_info_cwd(perch.id)) {
    spec.argv.push_back("--project");
    spec.argv.push_back(*project);
  }
  (void)platform::spawn_detached(spec);
}

}  // namespace yav::hooks
