#include "hooks/session_blocks.h"

#include "hooks/primer.h"
#include "hooks/sync_prompt.h"
#include "platform/system.h"

namespace yav::hooks {

std::vector<std::string> extra_session_blocks(const SessionStartFacts& facts) {
  std::vector<std::string> blocks;
  // An echo commune's run has no user to offer the primer to.
  if (!facts.program_version.empty() && !platform::get_env("YAV_ECHO_COMMUNE")) {
    if (auto primer = take_primer_once(facts.program_version)) blocks.push_back(std::move(*primer));
  }
  return blocks;
}

void offer_sync_after_reorientation(std::string_view perch_id) {
  (void)deliver_sync_prompt_to_perch(perch_id);
}

}  // namespace yav::hooks
