/*
 * Turns a message delivered to a listener into the lines it prints. assemble_event_line picks the
 * form: nothing for another sender's working-perch notice, the sender's own envelope when
 * envelope_passes_verbatim allows it, an alarm line for the listener's own timed pulse, otherwise
 * a msg line. event_output_lines first replaces NUL bytes, then splits the line with
 * chunk_if_oversized unless in psyche mode. emit_event_line writes and flushes each line.
 */
#include "transport/event_line.h"

#include <fmt/format.h>

#include <chrono>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "transport/envelope_trust.h"

namespace yav::transport {

using base::replace_all;

namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";
constexpr std::string_view kNoticeMarker = "[WORKING_PERCH_NOTICE]";
constexpr std::string_view kPulsePrefix = "TIMED PULSE (";

// Bytes a part spends outside its body slice: a later part's wrapper with its eight-digit id is 46
// bytes of fixed text, and the rest covers the seq digits. The first reserve is one more, for the
// blank before the copied attributes, whose own length is added when the budget is computed.
constexpr std::size_t kFirstPartReserve = 56;
constexpr std::size_t kLaterPartReserve = 55;
constexpr std::size_t kSmallestBudget = 32;
constexpr std::uint32_t kIdMultiplier = 2135587861u;

// Uses the offset of trim_white_space's result within s, so it relies on that result being a view
// into s.
std::string_view trim_start(std::string_view s) {
  auto t = base::trim_white_space(s);
  return t.empty() ? std::string_view{} : s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

struct Alarm {
  std::string_view target;
  std::string_view fired;
  std::string_view text;
};

/// Parses "TIMED PULSE (target={target}; fired={fired}): {text}".
std::optional<Alarm> parse_alarm(std::string_view message) {
  // Example: "TIMED PULSE (target=09:00; fired=09:01): wake" gives target "09:00", fired "09:01",
  // text "wake"; the inner part ends at the first ')'.
  if (!message.starts_with(kPulsePrefix)) return std::nullopt;
  auto rest = message.substr(kPulsePrefix.size());
  auto close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  auto inner = rest.substr(0, close);
  auto text = rest.substr(close + 1);
  if (text.starts_with(": ")) text.remove_prefix(2);
  if (!inner.starts_with("target=")) return std::nullopt;
  inner.remove_prefix(7);
  auto semi = inner.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  auto target = inner.substr(0, semi);
  auto after = trim_start(inner.substr(semi + 1));
  if (!after.starts_with("fired=")) return std::nullopt;
  auto fired = after.substr(6);
  // Attribute values keep line ends, so one here would break the line in two.
  if (target.find_first_of("\r\n") != std::string_view::npos ||
      fired.find_first_of("\r\n") != std::string_view::npos) {
    return std::nullopt;
  }
  return Alarm{target, fired, text};
}

// A NUL inside a line would reach its reader raw and cut the line short for many of them;
// it is shown as U+FFFD, the character that stands for what cannot be shown.
std::string_view without_nul(std::string_view text, std::string& storage) {
  if (text.find('\0') == std::string_view::npos) return text;
  // The replacement lives in the caller's storage, so the returned view is valid only while that
  // string lives.
  storage = replace_all(text, std::string_view("\0", 1), "\xEF\xBF\xBD");
  return storage;
}

}  // namespace

bool body_is_typed_event_envelope(std::string_view text) {
  return text.starts_with(kEventOpen) && text.ends_with(kEventClose);
}

std::optional<std::string> assemble_event_line(std::string_view listener, std::string_view sender,
                                               std::string_view message) {
  // Checked before the envelope test, so the marker anywhere, even inside an envelope that would
  // pass, drops a message from anyone but the listener.
  if (sender != listener && message.find(kNoticeMarker) != std::string_view::npos) {
    return std::nullopt;
  }
  if (envelope_passes_verbatim(listener, sender, message)) {
    // Passed through as its sender composed it, except that a raw line end would make the
    // reader see two events; the body decoder turns <br> and &#13; back.
    return base::event_line_ends(message);
  }
  // Only the listener's own pulse becomes an alarm line; the same text from another sender becomes
  // a msg line.
  if (sender == listener) {
    if (auto alarm = parse_alarm(message)) {
      return fmt::format(R"(<EVENT type="alarm" target-time="{}" current-time="{}">{}</EVENT>)",
                         event_attr_escape(alarm->target), event_attr_escape(alarm->fired),
                         event_body_escape(alarm->text));
    }
  }
  return fmt::format(R"(<EVENT type="msg" from="{}">{}</EVENT>)", event_attr_escape(sender),
                     event_body_escape(message));
}

std::string event_part_id(std::uint64_t nanos) {
  // The cast keeps the low 32 bits, and uint32 multiplication wraps mod 2^32.
  auto id = static_cast<std::uint32_t>(nanos) * kIdMultiplier;  // both mod 2^32
  return fmt::format("{:08x}", id);
}

std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max) {
  std::vector<std::string> whole{std::string(line)};
  if (line.size() <= max || !line.starts_with('<')) return whole;
  auto gt = line.find('>', 1);
  if (gt == std::string_view::npos) return whole;
  auto tag = line.substr(1, gt - 1);
  auto space = tag.find(' ');
  // Only a tag named exactly EVENT splits, so an EVENT-PART line is never split again.
  if (tag.substr(0, space) != "EVENT") return whole;
  std::string_view attrs = space == std::string_view::npos
                               ? std::string_view{}
                               : base::trim_white_space(tag.substr(space + 1));
  // Also keeps the body length computed below from underflowing.
  if (line.size() - (gt + 1) < kEventClose.size() || !line.ends_with(kEventClose)) return whole;
  auto body = line.substr(gt + 1, line.size() - (gt + 1) - kEventClose.size());

  // Example: max 400 with 20 bytes of attributes gives first = 400 - 76 = 324 and later = 345, so
  // a 1000-byte body becomes parts of 324, 345 and 331 bytes.
  std::size_t later = max > kLaterPartReserve ? max - kLaterPartReserve : 0;
  std::size_t first_reserve = attrs.size() + kFirstPartReserve;
  std::size_t first = max > first_reserve ? max - first_reserve : 0;
  if (first < kSmallestBudget || later < kSmallestBudget) return whole;
  // An empty body gives no part at all; the line is printed whole instead.
  if (body.empty()) return whole;

  // A clock before the epoch gives nanos 0 rather than a negative count cast to unsigned.
  auto since_epoch = platform::wall_now().time_since_epoch();
  auto nanos = since_epoch.count() < 0
                   ? std::uint64_t{0}
                   : static_cast<std::uint64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  auto id = event_part_id(nanos);

  std::vector<std::string_view> ranges;
  std::size_t start = 0;
  std::size_t budget = first;
  // A cut backs up over UTF-8 continuation bytes (10xxxxxx) so no character is split. end is
  // always past start, so the loop always advances.
  while (start < body.size()) {
    std::size_t end = start + budget;
    if (end >= body.size()) {
      end = body.size();
    } else {
      std::size_t cut = end;
      while (cut > start && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
      // Bytes that never begin a character: cut through them rather than loop.
      end = cut > start ? cut : end;
    }
    ranges.push_back(body.substr(start, end - start));
    start = end;
    budget = later;
  }

  std::vector<std::string> parts;
  parts.reserve(ranges.size());
  auto n = ranges.size();
  // Only the first part copies the original attributes; every part carries seq and the shared id.
  for (std::size_t k = 1; k <= n; ++k) {
    if (k == 1 && !attrs.empty()) {
      parts.push_back(fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}" {}>{}</EVENT-PART>)", k, n, id,
                                  attrs, ranges[k - 1]));
    } else {
      parts.push_back(fmt::format(R"(<EVENT-PART seq="{}/{}" id="{}">{}</EVENT-PART>)", k, n, id,
                                  ranges[k - 1]));
    }
  }
  return parts;
}

std::vector<std::string> event_output_lines(std::string_view listener, std::string_view sender,
                                            std::string_view message, bool psyche) {
  // Only a hand-made frame, spool row or inbox file brings a NUL: senders refuse one.
  std::string sender_storage;
  std::string message_storage;
  // The storages outlive the views passed in, and the returned line owns its text.
  auto line = assemble_event_line(listener, without_nul(sender, sender_storage),
                                  without_nul(message, message_storage));
  if (!line) return {};
  if (psyche) return {std::move(*line)};
  return chunk_if_oversized(*line, kEventLineThreshold);
}

bool emit_event_line(std::string_view listener, std::string_view sender, std::string_view message,
                     bool psyche, std::FILE* out) {
  for (const auto& line : event_output_lines(listener, sender, message, psyche)) {
    // The first failed write or flush stops the remaining lines.
    if (!platform::write_text(out, line + "\n") || !platform::flush_text(out)) return false;
  }
  return true;
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view sender) {
  return fmt::format(R"(<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>)",
                     event_attr_escape(kind), event_attr_escape(path), event_attr_escape(sender));
}

std::optional<std::string> parse_event_from_attr(std::string_view message) {
  auto open = message.find(kEventOpen);
  if (open == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kFrom = "from=\"";
  auto at = message.find(kFrom, open);
  if (at == std::string_view::npos) return std::nullopt;
  auto value_start = at + kFrom.size();
  auto quote = message.find('"', value_start);
  if (quote == std::string_view::npos || quote == value_start) return std::nullopt;
  auto value = message.substr(value_start, quote - value_start);
  // &amp; is decoded last, so "&amp;lt;" becomes "&lt;" and not "<".
  auto out = replace_all(value, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

}  // namespace yav::transport
