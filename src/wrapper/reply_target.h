// Where the answer to a message goes. Only a msg line names its sender reliably (the listener
// writes its `from` from the frame or row itself); every envelope is the Self's business, and
// a `from` inside one is whatever its composer wrote, so its answers go to the Self.
#pragma once

#include <string>
#include <string_view>

namespace yav::wrapper {

/// The perch a REPLY marker answering `line` goes to: the sender of a msg line, unless it
/// is empty or the Psyche itself; the Self for anything else (commune, echo_commune,
/// latent signoff and every other envelope, a pulse, a line that is no envelope).
std::string reply_target(std::string_view line, std::string_view self_id,
                         std::string_view psyche_id);

}  // namespace yav::wrapper
