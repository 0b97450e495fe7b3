/*
 * Renders waiting messages as a `<yav_messages>` block, with a priority on each message and one
 * banner for the highest priority present. `fit_messages` predicts the block's byte length by
 * summing the same pieces `format_yav_messages` emits. Callers can therefore hand out whole
 * messages, or only the first part of the first one, without hitting the cap's blind cut.
 * `render_handed_out` then adds the truncation notice when more messages wait.
 */
#include "hooks/message_block.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace yav::hooks {

namespace {

constexpr std::string_view kOpen = "<yav_messages>\n";
constexpr std::string_view kClose = "</yav_messages>\n\n";
constexpr std::string_view kHighBanner =
    "[YAV SYSTEM - HIGHEST PRIORITY] You have received high-priority yav messages above. STOP "
    "your current task and acknowledge each high-priority message BEFORE continuing with any "
    "tool use. If you are about to spawn subagent(s), run them in the background so you remain "
    "available for incoming messages.";
constexpr std::string_view kInfoBanner =
    "[YAV SYSTEM] Informational yav messages above \u2014 no acknowledgment needed. Continue "
    "your current task.";

std::size_t escaped_size(std::string_view text) {
  std::size_t n = 0;
  // Matches `escape_xml`: `&` costs 5 bytes and `<` or `>` costs 4. For example, "a<b" costs 1+4+1
  // = 6.
  for (char c : text) n += c == '&' ? 5 : (c == '<' || c == '>') ? 4 : 1;
  return n;
}

// Bytes of one item without its body: the tags, the escaped sender and the priority.
std::size_t item_frame_size(const MessagePair& m, std::string_view priority) {
  // These are the literal lengths of the item format: `<yav_message from="` is 19, `" priority="`
  // is 12, `">` is 2 and `</yav_message>` with its line feed is 15.
  return 19 + escaped_size(m.from) + 12 + priority.size() + 2 + 15;
}

// The largest cut of `text` at a character boundary whose escaped form takes at most
// `budget` bytes.
std::size_t fitting_prefix(std::string_view text, std::size_t budget) {
  std::size_t used = 0;
  std::size_t cut = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte sets the character length. ASCII bytes and stray continuation bytes count as
    // one. Example: with a budget of 5, "&x" cuts at 1, because the `&` uses all 5.
    if (lead >= 0xF0) {
      len = 4;
    } else if (lead >= 0xE0) {
      len = 3;
    } else if (lead >= 0xC0) {
      len = 2;
    }
    // A sequence that would run past the end stops the cut before it.
    if (i + len > text.size()) break;
    const std::size_t cost = escaped_size(text.substr(i, len));
    if (used + cost > budget) break;
    used += cost;
    i += len;
    cut = i;
  }
  return cut;
}

// The start of the UTF-8 character that holds byte `pos` (or `pos` itself at a boundary).
std::size_t boundary_at_or_before(std::string_view text, std::size_t pos) {
  // Steps back over continuation bytes (10xxxxxx) so a cut never splits a character. A `pos` at or
  // past the end is returned unchanged.
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) {
    --pos;
  }
  return pos;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_informational(std::string_view body) {
  return body.find(kWorkingPerchNotice) != std::string_view::npos;
}

std::string_view classify_priority(std::string_view from, std::string_view body) {
  if (is_informational(body)) return "info";
  if (from.ends_with("-psyche")) return "normal";
  return "high";
}

std::string_view priority_of(const MessagePair& message) {
  return message.notice ? "info" : classify_priority(message.from, message.body);
}

std::string format_yav_messages(const std::vector<MessagePair>& messages) {
  std::string out(kOpen);
  bool high = false;
  bool info = false;
  for (const auto& m : messages) {
    const std::string_view priority = priority_of(m);
    high = high || priority == "high";
    info = info || priority == "info";
    out += fmt::format("<yav_message from=\"{}\" priority=\"{}\">{}</yav_message>\n",
                       escape_xml(m.from), priority, escape_xml(m.body));
  }
  out += kClose;
  // A high banner wins over an info banner when both priorities are present.
  if (high) {
    out += kHighBanner;
  } else if (info) {
    out += kInfoBanner;
  }
  // The cap limits the block before the notice, so the result can reach the cap plus the notice's
  // length.
  if (out.size() > kMessageBlockCap) {
    out.resize(boundary_at_or_before(out, kMessageBlockCap));
    out += kTruncationNotice;
  }
  return out;
}

Fit fit_messages(const std::vector<MessagePair>& messages) {
  Fit fit;
  std::size_t items = 0;
  bool high = false;
  bool info = false;
  for (const auto& m : messages) {
    const std::string_view priority = priority_of(m);
    const bool h = high || priority == "high";
    const bool i = info || priority == "info";
    // The banner is counted as if this message joined the block: high if any message so far or
    // this one is high.
    const std::size_t banner = h ? kHighBanner.size() : i ? kInfoBanner.size() : 0;
    const std::size_t item = item_frame_size(m, priority) + escaped_size(m.body);
    const std::size_t total = kOpen.size() + items + item + kClose.size() + banner;
    if (total > kMessageBlockCap) {
      // Only a first message that is too large is split; a later one that does not fit is left
      // whole for the next hand-out.
      if (fit.whole == 0) {
        // The part's frame is counted with the longest priority word and banner, whatever
        // the message's own.
        const std::size_t fixed = kOpen.size() + item_frame_size(m, "normal") + kClose.size() +
                                  std::max(kHighBanner.size(), kInfoBanner.size());
        // A frame alone over the cap, such as one with a huge sender, leaves a budget of zero.
        const std::size_t budget = fixed < kMessageBlockCap ? kMessageBlockCap - fixed : 0;
        std::size_t cut = fitting_prefix(m.body, budget);
        // At least one character goes out, so the waiting queue always moves; a message
        // with nothing to split goes out whole (and is cut by the cap).
        if (cut == 0) cut = fitting_prefix(m.body, 5);
        // An empty body, or a cut that already reaches the whole body, is sent whole as one
        // message rather than as a part.
        if (cut == 0 || cut >= m.body.size()) {
          fit.whole = 1;
        } else {
          fit.first_body_bytes = cut;
        }
      }
      break;
    }
    items += item;
    high = h;
    info = i;
    ++fit.whole;
  }
  return fit;
}

std::string render_handed_out(const std::vector<MessagePair>& taken, bool more_waiting) {
  std::string block = format_yav_messages(taken);
  // The notice is added only once, since the cap cut in `format_yav_messages` may already have
  // appended it.
  if (more_waiting && !block.ends_with(kTruncationNotice)) block += kTruncationNotice;
  return block;
}

}  // namespace yav::hooks
