// The wake by which the end of the Self's session asks the wrapper to look at its Self now
// rather than at its next pass: a message to the Psyche perch whose body is the token.
// Anyone can send it, so it does nothing but end the wait: the check that follows judges the
// Self by its perch alone.
#pragma once

#include <string_view>

#include "transport/orphan_wake.h"

namespace yav::wrapper {

// The token is the sender's (the session end's) own: one definition for both ends.
using transport::kOrphanCheckNow;

/// True when a line of the inner poll is the wake: the line, or the decoded body of a `msg`
/// EVENT line (from any sender, or none), is the token once trimmed.
bool is_orphan_check_wake(std::string_view line);

}  // namespace yav::wrapper
