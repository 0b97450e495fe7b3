/*
 * Builds the single-line JSON object a hook prints and writes it to standard output;
 * `emit_hook_context` wraps `hook_context_json`.
 */
#include "hooks/hook_output.h"

#include <cstdio>

#include "base/json.h"
#include "hooks/permission_gate.h"
#include "platform/console_text.h"

namespace yav::hooks {

std::string hook_context_json(std::string_view event, std::string_view context, bool allow) {
  base::Json inner = base::Json::object();
  inner["hookEventName"] = std::string(event);
  if (allow) {
    inner["permissionDecision"] = "allow";
    inner["permissionDecisionReason"] = std::string(kPermissionAllowReason);
  }
  // When allowing, an empty context is left out. Otherwise the key is always written, although
  // `emit_hook_context` prints nothing at all in that empty case.
  if (!allow || !context.empty()) inner["additionalContext"] = std::string(context);
  base::Json out = base::Json::object();
  out["hookSpecificOutput"] = std::move(inner);
  return base::dump_compact(out);
}

bool emit_hook_context(std::string_view event, std::string_view context, bool allow) {
  if (context.empty() && !allow) return true;
  const std::string line = hook_context_json(event, context, allow) + "\n";
  const bool written = platform::write_text(stdout, line).has_value();
  // The flush is attempted even after a failed write. The result is true only when the write, the
  // flush and the stream's error flag all succeeded.
  return platform::flush_text(stdout) && written && !std::ferror(stdout);
}

}  // namespace yav::hooks
