// The idle hook: a live Self that waits for its user arms its Psyche's echo commune.
#pragma once

#include <string_view>

namespace yav::hooks {

/// Leaves the empty marker `.more-done` in the nested Psyche perch of `self_id`, when the
/// Self's record is live with a session id and its Psyche is ready; not inside the echo
/// commune's own run (YAV_ECHO_COMMUNE set). Silent; never fails.
void write_more_done_sentinel(std::string_view self_id);

/// `hook-idle` (Notification, idle prompt): the marker for the session's Self perch.
/// Prints nothing; status 0.
int run_hook_idle();

}  // namespace yav::hooks
