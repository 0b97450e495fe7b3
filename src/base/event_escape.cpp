#include "base/event_escape.h"

#include "base/text.h"

namespace yav::base {
namespace {

// One pass gives the same result as replacing each character in turn (ampersand first,
// line feeds last): no replacement makes a character that a later one would touch.
std::string escape(std::string_view text, bool line_feeds_to_br) {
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
      case '"':
        out += "&quot;";
        break;
      case '\n':
        if (line_feeds_to_br) {
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
  return escape(text, false);
}

std::string event_body_escape(std::string_view text) {
  return escape(text, true);
}

std::string event_body_unescape(std::string_view text) {
  auto out = replace_all(text, "<br>", "\n");
  out = replace_all(out, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

}  // namespace yav::base
