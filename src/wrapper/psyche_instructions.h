// psyche.md: the Psyche's standing instructions, the opening prompt of every fresh Psyche
// session (at a cold start and at the daily refresh). It ships inside the program.
#pragma once

#include <string>
#include <string_view>

namespace yav::wrapper {

/// The instructions for the Psyche of `self_id`.
std::string psyche_instructions(std::string_view self_id);

}  // namespace yav::wrapper
