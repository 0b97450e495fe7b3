#include "hooks/session_blocks.h"

namespace yav::hooks {

std::vector<std::string> extra_session_blocks(const SessionStartFacts&) {
  return {};
}

void offer_sync_after_reorientation(std::string_view) {}

}  // namespace yav::hooks
