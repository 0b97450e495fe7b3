// What becomes of a message whose Claude turn failed: it is held and given a few more turns,
// each after a longer pause, and when none of them answers it the Self is told which message
// went unanswered, why, and what to do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/message_gist.h"

namespace yav::wrapper {

/// The turns a held message gets after its first one failed.
inline constexpr std::uint32_t kTurnRetries = 3;
/// Each pause before a further turn is this many times the one before it.
inline constexpr std::uint32_t kRetryPauseGrowth = 4;

/// The start of the message a Self gets for a message its Psyche gave up on.
inline constexpr std::string_view kPsycheUnansweredMarker = "PSYCHE_UNANSWERED:";

/// The pause before the further turn of a message whose turns failed `failures` times (1 or
/// more): `first`, then `kRetryPauseGrowth` times longer for each failure after the first;
/// the longest pause there is once that would overflow.
std::chrono::milliseconds retry_pause(std::chrono::milliseconds first, std::uint32_t failures);

/// The wall-clock time, in Unix milliseconds, `pause` after `at_ms`; the latest time there is
/// once that would overflow.
std::int64_t due_after(std::int64_t at_ms, std::chrono::milliseconds pause);

/// How long a held message whose next turn is due at `due_ms` still waits at `now_ms` (both
/// Unix milliseconds, any value): nothing once it is due, the most negative time being long
/// past; at most `longest`, as a time further ahead is a clock that jumped.
std::chrono::milliseconds wait_until_due(std::int64_t due_ms, std::int64_t now_ms,
                                         std::chrono::milliseconds longest);

using base::message_gist;
using base::MessageGist;

/// `text` as a notice quotes it: one line of `base::shown_text`, cut (at a character, "…"
/// marking the cut) so that it takes at most `budget` bytes once the listener has escaped it
/// (`base::event_body_escape`).
std::string notice_excerpt(std::string_view text, std::size_t budget);

/// A message its Psyche gave up on, as its Self is told of it.
struct Unanswered {
  std::string_view psyche_id;
  std::string_view self_id;
  /// The inner poll's line.
  std::string_view line;
  std::string_view reason;
  /// The program whose `live revive` starts the Psyche afresh, named for turns that keep
  /// failing; empty when the pair has ended.
  std::filesystem::path program;
};

/// The message a Self gets for a message its Psyche gave up on. yav's own sentence comes
/// first and is whole; the message's first line follows a fixed label at the end, where no
/// text of the sender's can pass for yav's. It names the sender once, and fits the one EVENT
/// line the Self's listener prints for it (`transport::kEventLineThreshold`) for ids of up
/// to 64 bytes and a program path of up to 200: the reason is cut first, then the command
/// names the program by its file name alone, then it is left out, while the first line keeps
/// its least.
std::string unanswered_notice(const Unanswered& what);

}  // namespace yav::wrapper
