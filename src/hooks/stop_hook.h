// The Stop hook: holds a session once after an update so that the agent offers the
// changelog.
#pragma once

#include <string_view>

namespace yav::hooks {

/// `input` is the hook's JSON. When the session is not already continuing because of
/// a Stop hook (`stop_hook_active`) and the changelog is due (`version_prompt`), prints
/// {"decision":"block","reason":<block>} on standard output; otherwise prints nothing.
/// Input that is not a JSON object lets the session stop. Echo-commune runs, which have no
/// user to ask, are never held. Always 0.
int run_hook_stop(std::string_view input, std::string_view program_version);

/// `run_hook_stop` of the hook JSON on standard input.
int run_hook_stop(std::string_view program_version);

}  // namespace yav::hooks
