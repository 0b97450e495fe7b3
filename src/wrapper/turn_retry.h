// What becomes of a message whose Claude turn failed: it is held and given a few more turns,
// each after a longer pause, and when none of them answers it the Self is told which message
// went unanswered, why, and what to do.
#pragma once

#include <chrono>
#include <cstddef>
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
  /// The first line of the decoded body that is not blank, without colour codes or control
  /// characters but tab (`base::strip_controls`), trimmed and cut to 80 characters ("…"
  /// marks a cut); "(empty)" when there is none.
  std::string first_line;
  bool operator==(const MessageGist&) const = default;
};
MessageGist message_gist(std::string_view line);

/// The longest notice body, in bytes as the listener prints it (escaped): well inside one
/// EVENT line of `transport::kEventLineThreshold` bytes with its tag, so that it is never
/// split into parts.
inline constexpr std::size_t kNoticeBudget = 340;

/// `text` as a notice quotes it: one line without control characters, cut (at a character,
/// "…" marking the cut) so that it takes at most `budget` bytes once the listener has
/// escaped it.
std::string notice_excerpt(std::string_view text, std::size_t budget);

/// A message its Psyche gave up on, as its Self is told of it.
struct Unanswered {
  std::string_view psyche_id;
  std::string_view self_id;
  /// The inner poll's line.
  std::string_view line;
  std::string_view reason;
  /// The command that starts the Psyche afresh, named for turns that keep failing; empty
  /// when the pair has ended.
  std::string_view revive;
};

/// The message a Self gets for a message its Psyche gave up on. yav's own sentence comes
/// first and is whole; the message's first line follows a fixed label at the end, where no
/// text of the sender's can pass for yav's. Kept within `kNoticeBudget` where the ids and
/// the command allow.
std::string unanswered_notice(const Unanswered& what);

}  // namespace yav::wrapper
