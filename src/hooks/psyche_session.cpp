/*
 * Reads one environment variable to tell whether the hook runs under the Psyche wrapper.
 */
#include "hooks/psyche_session.h"

#include "platform/system.h"

namespace yav::hooks {

bool is_psyche_session() {
  return platform::get_env("YAV_PSYCHE_WRAPPER") == "1";
}

}  // namespace yav::hooks
