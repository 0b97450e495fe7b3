#include "wrapper/envelope_predicates.h"

#include "base/text.h"

namespace yav::wrapper {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string decode(std::string_view raw, bool apos) {
  std::string text = base::replace_all(raw, "&lt;", "<");
  text = base::replace_all(text, "&gt;", ">");
  text = base::replace_all(text, "&quot;", "\"");
  if (apos) text = base::replace_all(text, "&apos;", "'");
  return base::replace_all(text, "&amp;", "&");
}

// Walks the `name="value"` pairs of an opening tag (after its first word) in order, until
// `stop` holds for one, whose raw value it returns; none when no pair stopped it. Reading
// stops at the first malformed pair.
template <typename Stop>
std::optional<std::string_view> visit_attrs(std::string_view tag, Stop stop) {
  std::size_t i = 0;
  while (i < tag.size() && !is_space(tag[i])) ++i;
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size()) break;
    const std::size_t name_start = i;
    while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') break;
    const std::string_view name = tag.substr(name_start, i - name_start);
    ++i;
    if (i >= tag.size() || tag[i] != '"') break;
    const std::size_t value_start = ++i;
    const std::size_t value_end = tag.find('"', value_start);
    if (value_end == std::string_view::npos) break;
    const std::string_view raw = tag.substr(value_start, value_end - value_start);
    if (stop(name, raw)) return raw;
    i = value_end + 1;
  }
  return std::nullopt;
}

}  // namespace

tl::expected<EnvelopeParts, EnvelopeFlaw> split_envelope(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  if (t.substr(0, 6) != "<EVENT") return tl::unexpected(EnvelopeFlaw::NotEnvelope);
  const std::size_t gt = t.find('>');
  if (gt == std::string_view::npos) return tl::unexpected(EnvelopeFlaw::NoOpenerEnd);
  const std::size_t closer = t.rfind("</EVENT>");
  if (closer == std::string_view::npos) return tl::unexpected(EnvelopeFlaw::NoCloser);
  if (closer < gt + 1) return tl::unexpected(EnvelopeFlaw::CloserBeforeOpenerEnd);
  return EnvelopeParts{t.substr(0, gt), t.substr(gt + 1, closer - gt - 1)};
}

bool is_init_signoff_envelope(std::string_view msg) {
  return base::ascii_lower(msg).find("<event type=\"init_signoff\"") != std::string::npos;
}

std::optional<FileDrop> parse_file_drop_event(std::string_view msg) {
  const std::string lower = base::ascii_lower(msg);
  std::size_t open = lower.find("<event type=\"file_drop\"");
  if (open == std::string::npos) return std::nullopt;
  std::size_t close = lower.find("</event>", open);
  if (close == std::string::npos) return std::nullopt;
  // The envelope's own opening tag only: nothing of its body is read as an attribute.
  const std::size_t gt = msg.find('>', open);
  if (gt == std::string_view::npos || gt > close) return std::nullopt;
  std::string_view header = msg.substr(open, gt - open);
  auto kind = extract_attr_value(header, "kind");
  if (!kind) return std::nullopt;
  auto path = extract_attr_value(header, "path");
  if (!path) return std::nullopt;
  if (*kind != "commune" && *kind != "signoff") return std::nullopt;
  if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
  if (path->find("/.claude/") == std::string::npos) return std::nullopt;
  return FileDrop{std::move(*kind), std::move(*path)};
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
  // Attribute by attribute, so a name that merely ends in `key` (`xpath="` for "path"), or a
  // `key="` inside another attribute's value, is never taken for it.
  auto value = visit_attrs(header, [&](std::string_view name, std::string_view) {
    return name == key;
  });
  if (!value || value->empty()) return std::nullopt;
  return decode(*value, false);
}

std::map<std::string, std::string> parse_event_attrs(std::string_view tag) {
  std::map<std::string, std::string> attrs;
  (void)visit_attrs(tag, [&](std::string_view name, std::string_view raw) {
    attrs[std::string(name)] = decode(raw, true);
    return false;
  });
  return attrs;
}

}  // namespace yav::wrapper
