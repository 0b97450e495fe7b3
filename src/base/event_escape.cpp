#include "base/event_escape.h"

#include "base/text.h"

namespace yav::base {
namespace {

// Appends the line end that starts at text[i] (a line feed, or a carriage return with or
// without one after it) and returns the index of its last byte.
std::size_t append_line_end(std::string_view text, std::size_t i, std::string& out) {
  if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
    // A carriage return would send a terminal's cursor back over the line, and a reader
    // that splits lines at it would see the line end there.
    out += kLoneCarriageReturn;
    return i;
  }
  out += kLineBreak;
  return text[i] == '\r' ? i + 1 : i;
}

// One pass gives the same result as replacing each character in turn (ampersand first,
// line ends last): no replacement makes a character that a later one would touch.
std::string escape(std::string_view text, bool line_ends) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (const char c = text[i]) {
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
      case '\r':
        if (line_ends) {
          i = append_line_end(text, i, out);
        } else {
          out.push_back(c);
        }
        break;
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

std::string event_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      i = append_line_end(text, i, out);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string event_body_unescape(std::string_view text) {
  auto out = replace_all(text, kLineBreak, "\n");
  out = replace_all(out, kLoneCarriageReturn, "\r");
  out = replace_all(out, "&lt;", "<");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&quot;", "\"");
  return replace_all(out, "&amp;", "&");
}

}  // namespace yav::base
