// The mark a Psyche wrapper leaves in the Psyche perch when the Psyche's first Claude turn
// failed, so that the list and the doctor can say the Psyche cannot run, and why.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "base/atomic_write.h"

namespace yav::home {

/// The marker's name inside the Psyche perch; it holds the reason as one line of text.
inline constexpr std::string_view kFirstTurnFailedFile = "first-turn-failed";

/// The longest reason kept, in bytes (cut at a character boundary).
inline constexpr std::size_t kFailureReasonLimit = 300;

/// `reason` as the marker holds it: its first line that is not blank, without colour codes
/// or control characters (`base::strip_controls`), trimmed and cut to `kFailureReasonLimit`;
/// "unknown" when it has none.
std::string failure_reason_line(std::string_view reason);

/// Writes the marker into `psyche_perch` with `failure_reason_line` of `reason`.
tl::expected<void, base::IoError> write_first_turn_failure(
    const std::filesystem::path& psyche_perch, std::string_view reason);

/// The reason in the marker of `psyche_perch`; none when there is no marker (a link
/// counts as none). A marker whose text cannot be read or is empty gives "unknown".
std::optional<std::string> read_first_turn_failure(const std::filesystem::path& psyche_perch);

/// Removes the marker; nothing happens when there is none.
void clear_first_turn_failure(const std::filesystem::path& psyche_perch);

}  // namespace yav::home
