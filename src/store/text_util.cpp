/*
 * Text helpers that keep line cuts and character caps from splitting UTF-8 sequences.
 */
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

}  // namespace

std::string_view first_raw_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  // The carriage return goes only when a line feed follows: "ab\r" with no line feed stays "ab\r".
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
  // Decoding first makes each step below land on the start of a sequence.
  const std::string valid = base::decode_lossy(text);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < valid.size() && count < max_chars) {
    pos += sequence_length(static_cast<unsigned char>(valid[pos]));
    ++count;
  }
  // "héllo" capped at 3 gives "hél…"; when the walk reaches the end, nothing was cut and no
  // ellipsis is added.
  if (pos >= valid.size()) return valid;
  return valid.substr(0, pos) + "\u2026";
}

}  // namespace yav::store
