// What a hook hands Claude Code on standard output.
#pragma once

#include <string>
#include <string_view>

namespace yav::hooks {

/// One compact JSON object, `{"hookSpecificOutput":{"hookEventName":<event>,
/// "additionalContext":<context>}}`: the one form in which the context of every hook event
/// reaches the model (PreToolUse ignores plain output; SessionStart reads its output as JSON
/// only when all of it is one object).
/// With `allow` (PreToolUse only) the object also carries `"permissionDecision":"allow"` and
/// its reason, and `additionalContext` is left out when the context is empty.
std::string hook_context_json(std::string_view event, std::string_view context,
                              bool allow = false);

/// Prints `hook_context_json` and a line feed on standard output in one write and flushes;
/// nothing for an empty context without `allow`. False when the output could not be written
/// whole.
bool emit_hook_context(std::string_view event, std::string_view context, bool allow = false);

}  // namespace yav::hooks
