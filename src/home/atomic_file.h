// Atomic file replacement for files under the home directory. The replacement itself
// lives in base (the agent-ids file below the home layer needs it too); this header gives
// it its home-layer names.
#pragma once

#include "base/atomic_write.h"

namespace yav::home {

using yav::base::atomic_write_string;
using yav::base::IoError;
using yav::base::read_file;

}  // namespace yav::home
