#include "wrapper/turn_retry.h"

#include <fmt/format.h>

#include "base/event_escape.h"
#include "base/utf8.h"
#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {

namespace {

constexpr std::size_t kGistChars = 80;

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
    if (at < candidate.size()) gist.first_line += "…";
    return gist;
  }
  gist.first_line = "(empty)";
  return gist;
}

std::string unanswered_notice(std::string_view psyche_id, std::string_view line,
                              std::string_view reason, std::string_view revive) {
  const MessageGist gist = message_gist(line);
  const std::string from =
      gist.sender.empty() ? std::string("without a sender") : fmt::format("from {}", gist.sender);
  const std::string tell =
      gist.sender.empty() ? std::string() : fmt::format("tell {} if it matters, or ", gist.sender);
  return fmt::format(
      "{}{} could not answer a message {} (\"{}\"): {}. It is not tried again: {}send it again "
      "later; if the Psyche's turns keep failing, mend the cause and run `{}`.",
      kPsycheUnansweredMarker, psyche_id, from, gist.first_line, reason, tell, revive);
}

}  // namespace yav::wrapper
