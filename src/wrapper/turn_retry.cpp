#include "wrapper/turn_retry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/event_escape.h"
#include "base/terminal.h"
#include "base/utf8.h"
#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {

namespace {

constexpr std::size_t kGistChars = 80;
/// The most a notice gives the reason, escaped.
constexpr std::size_t kReasonBudget = 80;
/// The least and the most a notice gives the message's first line, escaped.
constexpr std::size_t kExcerptLeast = 24;
constexpr std::size_t kExcerptMost = 120;
constexpr std::string_view kCutMark = "…";

// What one byte takes once the listener has escaped a body (`base::event_body_escape`).
std::size_t escaped_bytes(char c) {
  switch (c) {
    case '&':
      return 5;
    case '<':
    case '>':
      return 4;
    case '"':
      return 6;
    case '\n':
      return 4;
    default:
      return 1;
  }
}

std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += escaped_bytes(c);
  return n;
}

}  // namespace

std::chrono::milliseconds retry_pause(std::chrono::milliseconds first, std::uint32_t failures) {
  auto pause = first;
  for (std::uint32_t i = 1; i < failures; ++i) pause *= kRetryPauseGrowth;
  return pause;
}

MessageGist message_gist(std::string_view line) {
  MessageGist gist;
  std::string body(line);
  if (auto parts = split_envelope(line)) {
    const auto attrs = parse_event_attrs(parts->opening_tag);
    if (auto from = attrs.find("from"); from != attrs.end()) gist.sender = from->second;
    body = base::event_body_unescape(parts->body);
  }
  // The sender's own words: no escape of theirs reaches the Self's terminal.
  body = base::strip_controls(body);
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view candidate = base::trim_white_space(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (candidate.empty()) continue;
    std::size_t at = 0;
    std::size_t count = 0;
    while (at < candidate.size() && count < kGistChars) {
      ++at;
      ++count;
      while (at < candidate.size() && (static_cast<unsigned char>(candidate[at]) & 0xC0) == 0x80) {
        ++at;
      }
    }
    gist.first_line = std::string(candidate.substr(0, at));
    if (at < candidate.size()) gist.first_line += kCutMark;
    return gist;
  }
  gist.first_line = "(empty)";
  return gist;
}

std::string notice_excerpt(std::string_view text, std::size_t budget) {
  std::string line = base::strip_controls(text);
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
    const std::size_t size = escaped_size(kept.substr(at, next - at));
    if (next > kept.size() || used + size > room) break;
    used += size;
    at = next;
  }
  return std::string(base::trim_end_white_space(kept.substr(0, at))) + std::string(kCutMark);
}

std::string unanswered_notice(const Unanswered& what) {
  const MessageGist gist = message_gist(what.line);
  const std::string sender = notice_excerpt(gist.sender, 64);
  const bool own = sender.empty() || sender == what.self_id;
  const std::string subject = sender.empty()           ? std::string("a message without a sender")
                              : sender == what.self_id ? std::string("your message")
                                                       : fmt::format("a message from {}", sender);
  std::string advice = own ? std::string("Send it again later if it matters")
                           : fmt::format("Tell {} if it matters", sender);
  if (!what.revive.empty()) {
    advice += fmt::format("; if turns keep failing, mend the cause and run `{}`", what.revive);
  }
  const std::string head =
      fmt::format("{}{} could not answer {}: {}. {}. It began: ", kPsycheUnansweredMarker,
                  what.psyche_id, subject, notice_excerpt(what.reason, kReasonBudget), advice);
  const std::size_t used = escaped_size(head);
  const std::size_t room = used < kNoticeBudget ? kNoticeBudget - used : 0;
  return head + notice_excerpt(gist.first_line, std::clamp(room, kExcerptLeast, kExcerptMost));
}

}  // namespace yav::wrapper
