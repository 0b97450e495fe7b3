// A commune that reaches the Psyche straight from its Self (`yav live commune <self>`), not
// as a drop file: its body is filed in the history store before the Psyche's turn, as a
// drop file's is, so what the Self handed over is kept whatever the Psyche writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yav::wrapper {

/// The body, decoded once, of a message that is one `commune` envelope from the Self: no
/// `from` attribute (the Self's commune is delivered without a sender) or `from` naming
/// `self_id`. None for anything else, a blank body included (nothing to file, and a stored
/// context must never be emptied by one).
std::optional<std::string> direct_commune_body(std::string_view msg, std::string_view self_id);

}  // namespace yav::wrapper
