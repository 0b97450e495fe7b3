#include "home/marker_strip.h"

#include <algorithm>

#include "home/text_file.h"

namespace yav::home {
namespace {

bool starts_with_marker(std::string_view text, std::size_t at) {
  return text.size() - at >= kRoutingMarkerPrefix.size() &&
         text.substr(at, kRoutingMarkerPrefix.size()) == kRoutingMarkerPrefix;
}

// `text` with the line that begins at `at` (its line feed included) cut out.
std::string cut_line(std::string_view text, std::size_t at) {
  std::string out(text.substr(0, at));
  std::size_t eol = text.find('\n', at);
  if (eol != std::string_view::npos) out.append(text.substr(eol + 1));
  return out;
}

}  // namespace

std::optional<std::size_t> front_matter_end(std::string_view text) {
  if (!text.starts_with("---\n")) return std::nullopt;
  std::size_t close = text.find("\n---\n", 4);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(4, close - 4);
  auto lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
  if (lines > kMaxFrontMatterLines) return std::nullopt;
  return close + 5;
}

std::size_t routing_marker_slot(std::string_view text) {
  return front_matter_end(text).value_or(0);
}

std::string strip_routing_marker(std::string_view text) {
  // An unclosed or overlong front matter leaves the slot at the start, which then holds
  // "---" and never a marker.
  std::size_t slot = routing_marker_slot(text);
  if (starts_with_marker(text, slot)) return cut_line(text, slot);
  return std::string(text);
}

tl::expected<std::string, yav::base::IoError> read_context_body_stripped(
    const std::filesystem::path& path) {
  // A stored context is never a link: one would print or commit whatever it points at.
  return read_utf8_file(path, platform::Links::Refuse).map([](const std::string& text) {
    return strip_routing_marker(text);
  });
}

}  // namespace yav::home
