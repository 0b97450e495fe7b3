#include "hooks/started_session.h"

#include "platform/system.h"

namespace yav::hooks {

bool is_yav_started_session() {
  // The summariser's guard counts as set with any value, as the idle hook reads it.
  return platform::get_env("YAV_PSYCHE_WRAPPER") == "1" ||
         platform::get_env_nonempty("YAV_ECHO_COMMUNE").has_value();
}

}  // namespace yav::hooks
