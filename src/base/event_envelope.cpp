#include "base/event_envelope.h"

#include "base/text.h"

namespace yav::base {
namespace {

bool is_tag_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string decode_attr(std::string_view raw, bool apos) {
  std::string text = replace_all(raw, "&lt;", "<");
  text = replace_all(text, "&gt;", ">");
  text = replace_all(text, "&quot;", "\"");
  if (apos) text = replace_all(text, "&apos;", "'");
  return replace_all(text, "&amp;", "&");
}

// Walks the `name="value"` pairs of an opening tag (after its first word) in order, until
// `stop` holds for one, whose raw value it returns; none when no pair stopped it. Reading
// stops at the first malformed pair.
template <typename Stop>
std::optional<std::string_view> visit_attrs(std::string_view tag, Stop stop) {
  std::size_t i = 0;
  while (i < tag.size() && !is_tag_space(tag[i])) ++i;
  while (i < tag.size()) {
    while (i < tag.size() && is_tag_space(tag[i])) ++i;
    if (i >= tag.size()) break;
    const std::size_t name_start = i;
    while (i < tag.size() && tag[i] != '=' && !is_tag_space(tag[i])) ++i;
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
  while (!t.empty() && is_tag_space(t.front())) t.remove_prefix(1);
  if (t.substr(0, 6) != "<EVENT") return tl::unexpected(EnvelopeFlaw::NotEnvelope);
  const std::size_t gt = t.find('>');
  if (gt == std::string_view::npos) return tl::unexpected(EnvelopeFlaw::NoOpenerEnd);
  const std::size_t closer = t.rfind("</EVENT>");
  if (closer == std::string_view::npos) return tl::unexpected(EnvelopeFlaw::NoCloser);
  if (closer < gt + 1) return tl::unexpected(EnvelopeFlaw::CloserBeforeOpenerEnd);
  return EnvelopeParts{t.substr(0, gt), t.substr(gt + 1, closer - gt - 1)};
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
  // Attribute by attribute, so a name that merely ends in `key` (`xpath="` for "path"), or a
  // `key="` inside another attribute's value, is never taken for it.
  auto value =
      visit_attrs(header, [&](std::string_view name, std::string_view) { return name == key; });
  if (!value || value->empty()) return std::nullopt;
  return decode_attr(*value, false);
}

std::map<std::string, std::string> parse_event_attrs(std::string_view tag) {
  std::map<std::string, std::string> attrs;
  (void)visit_attrs(tag, [&](std::string_view name, std::string_view raw) {
    attrs[std::string(name)] = decode_attr(raw, true);
    return false;
  });
  return attrs;
}

}  // namespace yav::base
