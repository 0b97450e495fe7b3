// The `<yav_messages>` block: waiting messages as Claude Code hands them to the agent before
// a tool call or a prompt, each with a priority, and a closing banner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yav::hooks {

/// One waiting message: its sender (may be empty) and its body.
struct MessagePair {
  std::string from;
  std::string body;
  /// A part of an informational message whose notice marker lies in another part.
  bool notice = false;
  bool operator==(const MessagePair&) const = default;
};

/// The most bytes of a block before the truncation notice.
inline constexpr std::size_t kMessageBlockCap = 9500;
/// Ends a block that could not hold every waiting message.
inline constexpr std::string_view kTruncationNotice =
    "\n[Messages truncated. Run \"$YAV\" poll to see remaining.]";
/// Marks a body as an informational notice about worker perches.
inline constexpr std::string_view kWorkingPerchNotice = "[WORKING_PERCH_NOTICE]";

/// "&", "<" and ">" as entities ("&" first); quotes and line breaks stay.
std::string escape_xml(std::string_view text);
/// True when `body` holds "[WORKING_PERCH_NOTICE]".
bool is_informational(std::string_view body);
/// "info" for a notice; "normal" from a sender ending in "-psyche"; otherwise "high".
std::string_view classify_priority(std::string_view from, std::string_view body);
/// `classify_priority` of a message, "info" for every part of an informational one.
std::string_view priority_of(const MessagePair& message);

/// The block of `messages` in their order, with the banner of the highest priority present.
/// A block over `kMessageBlockCap` bytes is cut at the last UTF-8 character boundary within
/// the cap and ends with `kTruncationNotice`; callers hand out only what `fit_messages` lets
/// through, so that no message is ever cut off.
std::string format_yav_messages(const std::vector<MessagePair>& messages);

/// How many of `messages`, taken from the front, make a block within the cap.
struct Fit {
  /// Messages that fit whole.
  std::size_t whole = 0;
  /// When not even the first message fits, the bytes of its body that do (cut at a UTF-8
  /// character boundary, never zero): that part goes out now and the rest stays waiting.
  std::size_t first_body_bytes = 0;
};
Fit fit_messages(const std::vector<MessagePair>& messages);

/// The block handed to the agent for the messages `fit_messages` let through
/// (`taken`), with the truncation notice when `more_waiting`.
std::string render_handed_out(const std::vector<MessagePair>& taken, bool more_waiting);

}  // namespace yav::hooks
