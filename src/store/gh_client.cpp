/*
 * Runs the `gh` client as a child with prompts, pager and colour turned off, and records how it
 * ended. `gh_present` is `run_gh` with `--version`, judged by `GhOutcome::ok`.
 */
#include "store/gh_client.h"

#include "base/program_limit.h"
#include "platform/child.h"

namespace yav::store {

GhOutcome run_gh(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  platform::ChildSpec spec;
  spec.argv = {"gh"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // gh would otherwise ask questions on a terminal or open a pager.
  spec.env = {{"GH_PROMPT_DISABLED", "1"}, {"GH_PAGER", "cat"}, {"NO_COLOR", "1"}};
  spec.timeout = base::program_limit(limit);
  GhOutcome outcome;
  auto result = platform::run_captured(spec);
  // When `run_captured` fails, `started` stays false and `exit_code` stays -1, so `ok()` is false.
  if (!result) return outcome;
  outcome.started = true;
  outcome.timed_out = result->timed_out;
  outcome.capped = result->out_capped;
  outcome.exit_code = result->exit_code;
  outcome.out = std::move(result->out);
  outcome.err = std::move(result->err);
  return outcome;
}

bool gh_present(std::chrono::milliseconds limit) {
  return run_gh({"--version"}, limit).ok();
}

}  // namespace yav::store
