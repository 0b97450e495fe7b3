/*
 * Turns what a Psyche turn receives into the text on its standard input. An EVENT envelope is
 * split, its opening-tag attributes fill a labelled header and its body is unescaped; alarms from
 * a JSON file become a block of quoted messages. compose_turn_input puts a current-time line, the
 * decoded message and a passive block the caller built with compose_passive_context one after
 * another. message_log_line makes a short one-line preview for the log, cutting by code points
 * through first_chars so no UTF-8 character is split. No function keeps state between calls.
 */
#include "wrapper/prompt.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/atomic_write.h"
#include "base/event_escape.h"
#include "base/json.h"
#include "base/print.h"
#include "base/utf8.h"
#include "platform/utf8_path.h"
#include "wrapper/envelope_predicates.h"

namespace yav::wrapper {
namespace {

// Returns a copy of the value, or the fallback only when the key is absent; a present but empty
// value stays empty.
std::string attr_or(const std::map<std::string, std::string>& attrs, const char* name,
                    const char* fallback) {
  auto it = attrs.find(name);
  return it == attrs.end() ? std::string(fallback) : it->second;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  // Each pass steps over one lead byte and then every continuation byte (10xxxxxx). For "héllo"
  // with n=2, at becomes 1 after 'h', then 3 after both bytes of 'é', giving "hé". n=0 gives an
  // empty view.
  for (std::size_t count = 0; at < text.size() && count < n; ++count) {
    ++at;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  }
  return text.substr(0, at);
}

void warn_malformed(std::string_view why) {
  base::print(stderr, "[STDIN] malformed envelope, passing through raw ({})\n", why);
}

}  // namespace

std::string compose_llm_prompt_from_envelope(std::string_view envelope) {
  auto parts = split_envelope(envelope);
  if (!parts) {
    // Only the three flaw kinds other than NotEnvelope print a warning. Every flaw returns the
    // original text, not unescaped.
    switch (parts.error()) {
      case EnvelopeFlaw::NotEnvelope:
        break;
      case EnvelopeFlaw::NoOpenerEnd:
        warn_malformed("no opening-tag '>'");
        break;
      case EnvelopeFlaw::NoCloser:
        warn_malformed("no </EVENT> closer");
        break;
      case EnvelopeFlaw::CloserBeforeOpenerEnd:
        warn_malformed("closer before opener-end");
        break;
    }
    return std::string(envelope);
  }
  // Missing attributes fall back to fixed placeholders, so the header always has all six fields.
  // {type=msg, timestamp=T} gives "Inbound msg envelope at T:" followed by four "(unknown)" lines.
  const auto attrs = parse_event_attrs(parts->opening_tag);
  const std::string body = base::event_body_unescape(parts->body);
  return fmt::format(
      "Inbound {} envelope at {}:\n  machine: {}\n  project: {}\n  branch: {}\n  head_sha: {}\n\n{}",
      attr_or(attrs, "type", "EVENT"), attr_or(attrs, "timestamp", "(no timestamp)"),
      attr_or(attrs, "machine", "(unknown)"), attr_or(attrs, "project", "(unknown)"),
      attr_or(attrs, "branch", "(unknown)"), attr_or(attrs, "head_sha", "(unknown)"), body);
}

std::string quote_alarm_message(std::string_view message) {
  std::string out = "\"";
  // Iterating as unsigned char lets bytes 0x80 and above, such as UTF-8 sequences, reach the
  // default branch and be copied unchanged.
  for (unsigned char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string compose_passive_context(const std::filesystem::path& alarm_file, std::int64_t now) {
  // Any read failure, including a link at that path, yields an empty result, so the turn gets no
  // passive block.
  auto text = base::read_file(alarm_file, platform::Links::Refuse);
  if (!text) return {};
  auto json = base::parse_json(*text);
  if (!json || !json->is_array() || json->empty()) return {};
  std::string lines;
  for (const auto& entry : *json) {
    if (!entry.is_object()) continue;
    auto epoch = entry.find("epoch");
    auto message = entry.find("message");
    // Entries without an epoch or with a non-string message are skipped one by one; the rest of
    // the array is still read.
    if (epoch == entry.end() || message == entry.end() || !message->is_string()) continue;
    std::int64_t when = 0;
    // An unsigned value above INT64_MAX would turn negative in the cast, so it is skipped. Signed
    // integers pass through. Floats and other types are skipped.
    if (epoch->is_number_unsigned()) {
      auto v = epoch->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) continue;
      when = static_cast<std::int64_t>(v);
    } else if (epoch->is_number_integer()) {
      when = epoch->get<std::int64_t>();
    } else {
      continue;
    }
    // Only alarms strictly after now are listed; an epoch equal to now counts as past.
    if (when <= now) continue;
    lines += fmt::format("  epoch {}: {}\n", when, quote_alarm_message(message->get<std::string>()));
  }
  // When every entry was skipped or past, there is no block at all, not an empty one.
  if (lines.empty()) return {};
  return fmt::format(
      "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n{}File path: {}\n[/PASSIVE_CONTEXT]\n",
      lines, platform::utf8_of(alarm_file));
}

std::string compose_turn_input(std::string_view timestamp, std::string_view message,
                               std::string_view passive) {
  // passive is appended with no separator; a block from compose_passive_context starts with its
  // own line feed.
  return fmt::format("[Current time: {}]\n{}{}", timestamp,
                     compose_llm_prompt_from_envelope(message), passive);
}

std::string message_log_line(std::string_view message) {
  const std::string_view t = base::trim_white_space(message);
  const std::size_t nl = t.find('\n');
  const std::string_view first = nl == std::string_view::npos ? t : t.substr(0, nl);
  std::string rest;
  if (nl != std::string_view::npos) {
    std::string_view more = t.substr(nl + 1);
    // Every remaining line, the last included, is followed by one blank. "alice\nhello\nworld"
    // gives first "alice" and rest "hello world ", and the trim below turns the preview into
    // "hello world".
    while (!more.empty()) {
      const std::size_t e = more.find('\n');
      rest += more.substr(0, e);
      rest += ' ';
      if (e == std::string_view::npos) break;
      more.remove_prefix(e + 1);
    }
  }
  // The cut to 100 code points comes before the trim, so a trailing blank inside the cut is
  // removed too.
  const std::string preview(base::trim_white_space(first_chars(rest, 100)));
  return fmt::format("[MSG] from={}: \"{}\"", first_chars(first, 40), preview);
}

}  // namespace yav::wrapper
