#include "base/message_gist.h"

#include "base/event_envelope.h"
#include "base/event_escape.h"
#include "base/terminal.h"
#include "base/utf8.h"

namespace yav::base {

namespace {

constexpr std::size_t kGistChars = 80;
constexpr std::string_view kGistCutMark = "…";

}  // namespace

std::string shown_text(std::string_view text) {
  // None of it may move a reader's cursor, start an escape, turn the text around it, hide
  // between words or begin a line that then reads as yav's own.
  return drop_format_characters(strip_controls(text));
}

MessageGist message_gist(std::string_view line) {
  MessageGist gist;
  std::string body(line);
  if (auto parts = split_envelope(line)) {
    const auto attrs = parse_event_attrs(parts->opening_tag);
    if (auto from = attrs.find("from"); from != attrs.end()) gist.sender = from->second;
    body = event_body_unescape(parts->body);
  }
  body = shown_text(body);
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view candidate = trim_white_space(rest.substr(0, nl));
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
    if (at < candidate.size()) gist.first_line += kGistCutMark;
    return gist;
  }
  gist.first_line = "(empty)";
  return gist;
}

}  // namespace yav::base
