/*
 * Implements the Stop hook. It reads the hook JSON and returns early when the input is empty,
 * malformed, already continuing from a Stop hook, or from an echo-commune run. Otherwise it asks
 * `version_prompt` for a changelog block and, when one comes back, prints it as a single-line JSON
 * block decision.
 */
#include "hooks/stop_hook.h"

#include <cstdio>
#include <string>

#include "base/json.h"
#include "hooks/hook_input.h"
#include "hooks/version_changelog.h"
#include "platform/console_text.h"
#include "platform/system.h"

namespace yav::hooks {

int run_hook_stop(std::string_view program_version) {
  return run_hook_stop(read_hook_input(), program_version);
}

int run_hook_stop(std::string_view input, std::string_view program_version) {
  // Read without building the document: the input may be as large as a hook input gets.
  const HookFields event = read_hook_fields(input, {}, {"stop_hook_active"});
  if (input.empty() || event.malformed || event.flag("stop_hook_active")) return 0;
  // This check comes before `version_prompt`, so an echo-commune run never takes the sentinel lock
  // or advances the sentinel. The offer stays pending for the next ordinary session.
  if (platform::get_env("YAV_ECHO_COMMUNE")) return 0;
  const auto block = version_prompt(program_version);
  if (!block) return 0;
  base::Json answer = base::Json::object();
  answer["decision"] = "block";
  answer["reason"] = *block;
  const std::string line = base::dump_compact(answer) + "\n";
  platform::write_text(stdout, line);
  // Flushed so the whole line reaches the reader before the process returns 0.
  std::fflush(stdout);
  return 0;
}

}  // namespace yav::hooks
