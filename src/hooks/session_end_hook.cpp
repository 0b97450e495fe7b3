#include "hooks/session_end_hook.h"

#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/perch_lookup.h"
#include "platform/child.h"
#include "platform/program_to_start.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::hooks {

int run_hook_session_end(std::string_view input, const SessionCleanup& cleanup) {
  const HookFields fields = read_hook_fields(input, {"session_id", "reason"});
  auto session = fields.get_nonempty("session_id");
  if (!session) return 0;
  // "/exit" and "Move to background and exit" both end with "prompt_input_exit" and nothing
  // in the input tells them apart; the monitor that ran the listener is stopped either way,
  // so both are cleaned.
  if (fields.get("reason") == "clear") return 0;
  // A listener started without `--session-id` writes a fresh id into the record; the lookup
  // by the Claude Code process above puts this session's id back, so the clean-up finds it.
  if (is_plausible_session_id(*session)) (void)find_perch_by_session(*session);
  if (cleanup(*session, /*finish=*/false) == 0) return 0;
  platform::ChildSpec follow_up;
  follow_up.argv = {platform::utf8_of(platform::program_to_start()), "hook-session-end", "--session-id",
                    *session};
  (void)platform::spawn_detached(follow_up);
  return 0;
}

int run_hook_session_end(const SessionCleanup& cleanup) {
  return run_hook_session_end(read_hook_input(), cleanup);
}

int run_hook_session_end_follow_up(const std::string& session_id, const SessionCleanup& cleanup) {
  (void)cleanup(session_id, /*finish=*/true);
  return 0;
}

}  // namespace yav::hooks
