// What becomes of a message whose Claude turn failed: it is held and given a few more turns,
// each after a longer pause, and when none of them answers it the Self is told which message
// went unanswered, why, and what to do.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace yav::wrapper {

/// The turns a held message gets after its first one failed.
inline constexpr std::uint32_t kTurnRetries = 3;
/// Each pause before a further turn is this many times the one before it.
inline constexpr std::uint32_t kRetryPauseGrowth = 4;

/// The start of the message a Self gets for a message its Psyche gave up on.
inline constexpr std::string_view kPsycheUnansweredMarker = "PSYCHE_UNANSWERED:";

/// The pause before the further turn of a message whose turns failed `failures` times (1 or
/// more): `first`, then `kRetryPauseGrowth` times longer for each failure after the first.
std::chrono::milliseconds retry_pause(std::chrono::milliseconds first, std::uint32_t failures);

/// Who sent a message and the first line of what it says, as a Self reads them.
struct MessageGist {
  /// The envelope's `from`; empty when it names none.
  std::string sender;
  /// The first line of the decoded body that is not blank, trimmed and cut to 80 characters
  /// ("…" marks a cut); "(empty)" when there is none.
  std::string first_line;
  bool operator==(const MessageGist&) const = default;
};
MessageGist message_gist(std::string_view line);

/// The message a Self gets when its Psyche `psyche_id` gives up on the inner poll's `line`
/// for `reason`; `revive` is the command that starts the Psyche afresh.
std::string unanswered_notice(std::string_view psyche_id, std::string_view line,
                              std::string_view reason, std::string_view revive);

}  // namespace yav::wrapper
