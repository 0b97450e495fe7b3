/*
 * Turns a turn's standard output into reply text and scans text for tag-delimited markers.
 * extract_claude_reply_text trims the output and hands it to from_json_forms, which tries the
 * whole text as one JSON object before reading it line by line as stream JSON. parse_markers works
 * on whatever text it is given, with is_type_char bounding tag names.
 */
#include "wrapper/reply_text.h"

#include <algorithm>
#include <map>
#include <optional>

#include "base/json.h"
#include "base/utf8.h"

namespace yav::wrapper {
namespace {

using base::Json;

std::optional<Json> parse_whole(std::string_view text) {
  auto doc = base::parse_json(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

std::optional<std::string> string_result(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("result");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole-object check wins over the line scan: a single object with a string result returns
// here, untrimmed, before any text item is looked at.
std::string from_json_forms(std::string_view trimmed) {
  if (auto whole = parse_whole(trimmed)) {
    if (auto result = string_result(*whole)) return *result;
  }
  bool any_parsed = false;
  std::vector<std::string> texts;
  std::optional<std::string> last_result;
  std::size_t at = 0;
  // at <= size lets the last line, which has no trailing line feed, still be read; at then passes
  // size and the loop stops.
  while (at <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', at);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trimmed.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::trim_white_space(line);
    if (line.empty()) continue;
    auto value = parse_whole(line);
    // A line that does not parse is skipped; the raw text comes back only when no line parses, or
    // the parsed lines held neither text items nor a string result.
    if (!value) continue;
    any_parsed = true;
    if (value->is_object()) {
      auto type = value->find("type");
      if (type != value->end() && type->is_string() && type->get<std::string>() == "assistant") {
        const Json* content = nullptr;
        auto message = value->find("message");
        if (message != value->end() && message->is_object()) {
          auto c = message->find("content");
          if (c != message->end()) content = &*c;
        }
        if (content != nullptr && content->is_array()) {
          for (const auto& item : *content) {
            if (!item.is_object()) continue;
            auto t = item.find("type");
            auto text = item.find("text");
            if (t != item.end() && t->is_string() && t->get<std::string>() == "text" &&
                text != item.end() && text->is_string()) {
              texts.push_back(text->get<std::string>());
            }
          }
        }
      }
    }
    // Results are kept apart from text items and used only when no text item was found, the last
    // one winning.
    if (auto result = string_result(*value)) last_result = std::move(*result);
  }
  if (!any_parsed) return std::string(trimmed);
  if (!texts.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i) joined += '\n';
      joined += texts[i];
    }
    return joined;
  }
  if (last_result) return *last_result;
  return std::string(trimmed);
}

bool is_type_char(char c) {
  return (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

std::string extract_claude_reply_text(std::string_view stdout_text) {
  const std::string_view trimmed = base::trim_white_space(stdout_text);
  if (trimmed.empty()) return {};
  return from_json_forms(trimmed);
}

std::vector<Marker> parse_markers(std::string_view reply) {
  // Where each type's closing tags stand, found in one pass: an opening tag then looks its
  // closing tag up instead of searching the rest of the reply, which an answer full of
  // tags that are never closed would make quadratic.
  std::map<std::string_view, std::vector<std::size_t>> closes;
  // Stepping by three past every "[[/" scans each position once and leaves each list in ascending
  // order, which the lower_bound below relies on.
  for (std::size_t at = 0; (at = reply.find("[[/", at)) != std::string_view::npos;) {
    std::size_t name_end = at + 3;
    while (name_end < reply.size() && is_type_char(reply[name_end])) ++name_end;
    if (name_end > at + 3 && reply.substr(name_end, 2) == "]]") {
      closes[reply.substr(at + 3, name_end - at - 3)].push_back(at);
    }
    at += 3;
  }
  std::vector<Marker> markers;
  std::size_t at = 0;
  while ((at = reply.find("[[", at)) != std::string_view::npos) {
    std::size_t name_end = at + 2;
    while (name_end < reply.size() && is_type_char(reply[name_end])) ++name_end;
    // Moving on by two only keeps a real tag inside a false start, like the second "[[" of
    // "[[[[X]]", findable; closing tags land here too, as "/" is no name character.
    if (name_end == at + 2 || reply.substr(name_end, 2) != "]]") {
      at += 2;
      continue;
    }
    const std::string_view type = reply.substr(at + 2, name_end - at - 2);
    const std::size_t body = name_end + 2;
    auto found = closes.find(type);
    if (found == closes.end()) {
      at = body;
      continue;
    }
    // The first closing tag at or after the body pairs with this opening: "[[X]]a[[X]]b[[/X]]"
    // gives X with content "a[[X]]b", the inner opening swallowed.
    auto end = std::lower_bound(found->second.begin(), found->second.end(), body);
    if (end == found->second.end()) {
      at = body;
      continue;
    }
    markers.push_back(
        {std::string(type), std::string(base::trim_white_space(reply.substr(body, *end - body)))});
    at = *end + type.size() + 5;  // past "[[/TYPE]]"
  }
  return markers;
}

}  // namespace yav::wrapper
