#include "store/text_util.h"

#include "base/utf8.h"

namespace yav::store {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

char32_t decode_at(std::string_view text, std::size_t pos, std::size_t len) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (len) {
    case 2:
      return (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
             (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    default:
      return byte(0);
  }
}

}  // namespace

std::string_view first_raw_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trim_end_white_space(std::string_view text) {
  // Walk the characters forward and remember where the last non-white one ended.
  std::size_t keep = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t len = sequence_length(static_cast<unsigned char>(text[pos]));
    if (pos + len > text.size()) len = 1;
    const bool white = base::is_valid_utf8(text.substr(pos, len)) &&
                       base::is_white_space(decode_at(text, pos, len));
    pos += len;
    if (!white) keep = pos;
  }
  return text.substr(0, keep);
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
  const std::string valid = base::decode_lossy(text);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < valid.size() && count < max_chars) {
    pos += sequence_length(static_cast<unsigned char>(valid[pos]));
    ++count;
  }
  if (pos >= valid.size()) return valid;
  return valid.substr(0, pos) + "\u2026";
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace yav::store
