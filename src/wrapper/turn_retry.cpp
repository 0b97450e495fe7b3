#include "wrapper/turn_retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/event_escape.h"
#include "base/shell_command.h"
#include "base/utf8.h"
#include "transport/event_line.h"

namespace yav::wrapper {

namespace {

/// The most a notice gives the reason, escaped, and the least it is cut to before the
/// command is.
constexpr std::size_t kReasonMost = 80;
constexpr std::size_t kReasonLeast = 40;
/// The most a notice gives the sender, escaped: an id is at most 64 bytes.
constexpr std::size_t kSenderMost = 64;
/// The least and the most a notice gives the message's first line, escaped.
constexpr std::size_t kExcerptLeast = 24;
constexpr std::size_t kExcerptMost = 120;
constexpr std::string_view kCutMark = "…";

std::size_t escaped_size(std::string_view text) {
  return base::event_body_escape(text).size();
}

// The bytes the Self's listener leaves a notice's text in the one line it prints for it.
std::size_t notice_room(std::string_view self_id, std::string_view psyche_id) {
  const auto bare = transport::assemble_event_line(self_id, psyche_id, "");
  const std::size_t frame = bare ? bare->size() : 0;
  return frame < transport::kEventLineThreshold ? transport::kEventLineThreshold - frame : 0;
}

}  // namespace

std::chrono::milliseconds retry_pause(std::chrono::milliseconds first, std::uint32_t failures) {
  constexpr auto kLongest = std::chrono::milliseconds::max();
  auto pause = first;
  // Bounded however many failures a record claims: the pause reaches the longest, or stays
  // at nothing, within a few dozen steps.
  for (std::uint32_t i = 1; i < failures && pause.count() > 0 && pause != kLongest; ++i) {
    pause =
        pause.count() > kLongest.count() / kRetryPauseGrowth ? kLongest : pause * kRetryPauseGrowth;
  }
  return pause;
}

std::int64_t due_after(std::int64_t at_ms, std::chrono::milliseconds pause) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t ms = pause.count();
  if (ms > 0 && at_ms > kMax - ms) return kMax;
  if (ms < 0 && at_ms < kMin - ms) return kMin;
  return at_ms + ms;
}

std::chrono::milliseconds wait_until_due(std::int64_t due_ms, std::int64_t now_ms,
                                         std::chrono::milliseconds longest) {
  if (due_ms <= now_ms || longest.count() <= 0) return std::chrono::milliseconds(0);
  // due_ms > now_ms: the difference fits an unsigned 64-bit value.
  const std::uint64_t ahead =
      static_cast<std::uint64_t>(due_ms) - static_cast<std::uint64_t>(now_ms);
  return ahead >= static_cast<std::uint64_t>(longest.count())
             ? longest
             : std::chrono::milliseconds(static_cast<std::int64_t>(ahead));
}

std::string notice_excerpt(std::string_view text, std::size_t budget) {
  std::string line = base::shown_text(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  const std::string_view kept = base::trim_white_space(line);
  if (escaped_size(kept) <= budget) return std::string(kept);
  const std::size_t room = budget > kCutMark.size() ? budget - kCutMark.size() : 0;
  std::size_t at = 0;
  std::size_t used = 0;
  for (;;) {
    // One character at a time, so a cut never splits one.
    std::size_t next = at + 1;
    while (next < kept.size() && (static_cast<unsigned char>(kept[next]) & 0xC0) == 0x80) ++next;
    if (next > kept.size()) break;
    const std::size_t size = escaped_size(kept.substr(at, next - at));
    if (used + size > room) break;
    used += size;
    at = next;
  }
  return std::string(base::trim_end_white_space(kept.substr(0, at))) + std::string(kCutMark);
}

std::string unanswered_notice(const Unanswered& what) {
  const MessageGist gist = message_gist(what.line);
  const std::string sender = notice_excerpt(gist.sender, kSenderMost);
  const bool own = sender.empty() || sender == what.self_id;
  const std::string subject = sender.empty()           ? std::string("a message without a sender")
                              : sender == what.self_id ? std::string("your message")
                                                       : fmt::format("a message from {}", sender);
  const std::string_view advice =
      own ? "Send it again later if it matters" : "Tell them if it matters";
  // The command that mends turns that keep failing, as long as it fits: whole, then with the
  // program named by its file name alone (the path is the longest part), then none.
  std::vector<std::string> commands;
  if (!what.program.empty()) {
    commands.push_back(base::shell_command(what.program, {"live", "revive", what.self_id}));
    commands.push_back(
        base::shell_command(what.program.filename(), {"live", "revive", what.self_id}));
  }
  commands.emplace_back();
  const auto compose = [&](std::string_view reason, std::string_view command) {
    const std::string mend =
        command.empty()
            ? std::string()
            : fmt::format("; if turns keep failing, mend the cause and run `{}`", command);
    return fmt::format("{}{} could not answer {}: {}. {}{}. It began: ", kPsycheUnansweredMarker,
                       what.psyche_id, subject, reason, advice, mend);
  };
  const std::size_t budget = notice_room(what.self_id, what.psyche_id);
  // The reason and the first line at their least, as the notice gives them when room is
  // short.
  const std::size_t reason_least = escaped_size(notice_excerpt(what.reason, kReasonLeast));
  const std::size_t excerpt_least = escaped_size(notice_excerpt(gist.first_line, kExcerptLeast));
  std::string head;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const std::size_t fixed = escaped_size(compose("", commands[i])) + excerpt_least;
    const std::size_t room = fixed < budget ? budget - fixed : 0;
    if (room < reason_least && i + 1 < commands.size()) continue;
    head = compose(notice_excerpt(what.reason, std::clamp(room, kReasonLeast, kReasonMost)),
                   commands[i]);
    break;
  }
  const std::size_t used = escaped_size(head);
  const std::size_t left = used < budget ? budget - used : 0;
  return head + notice_excerpt(gist.first_line, std::clamp(left, kExcerptLeast, kExcerptMost));
}

}  // namespace yav::wrapper
