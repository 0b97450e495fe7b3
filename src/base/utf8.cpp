/*
 * Works on UTF-8 at the byte level through one decoder, sequence_at, which checks a single
 * sequence at a position and reports its length, its code point and, when it fails, how many bytes
 * to skip. Validation stops at the first failure, and lossy decoding puts U+FFFD in place of each
 * failing run. Dropping format characters and trimming white space leave invalid bytes as they are
 * and test only the code points of valid sequences.
 */
#include "base/utf8.h"

#include <cstdint>

namespace yav::base {
namespace {

// Length of the well-formed sequence at `i`, or 0 when it is invalid there; `valid_prefix`
// tells how many bytes form the maximal subpart of an ill-formed sequence (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& valid_prefix,
                        char32_t* code = nullptr) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  valid_prefix = 1;
  if (b0 < 0x80) {
    if (code) *code = b0;
    return 1;
  }
  std::size_t len = 0;
  // Only the first continuation byte gets a narrower range; the narrowings below rule out overlong
  // forms, surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    // E0 followed by a byte below A0 would encode a code point that fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    // C0, C1, F5 to FF and stray continuation bytes cannot start a sequence; valid_prefix stays 1.
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // A sequence cut off by the end of the text fails, with the bytes matched so far as its
    // prefix.
    if (i + k >= s.size()) return 0;
    unsigned char b = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    cp = (cp << 6) | (b & 0x3F);
    // valid_prefix grows only after a byte passes, so on failure it counts the lead byte and the
    // continuation bytes accepted before the bad one.
    valid_prefix = k + 1;
  }
  if (code) *code = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0, prefix = 0;
  while (i < text.size()) {
    std::size_t n = sequence_at(text, i, prefix);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, prefix = 0;
  while (i < text.size()) {
    std::size_t n = sequence_at(text, i, prefix);
    if (n == 0) {
      // E2 82 followed by 'A' fails at the third byte with a prefix of 2: one U+FFFD replaces both
      // bytes, and 'A' is then read on its own.
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// `c` is a code point, not a byte: 0x85 and 0xA0 mean U+0085 and U+00A0, which sequence_at decodes
// from two bytes each.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_format_character(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Category Cf as of Unicode 15.1, then the two separators (Zl, Zp).
  static constexpr Range kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const Range& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

std::string drop_format_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0, prefix = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = sequence_at(text, i, prefix, &c);
    if (n == 0) {
      // Ill-formed bytes are copied one prefix at a time, so only valid sequences can ever be
      // dropped.
      out.append(text.substr(i, prefix));
      i += prefix;
      continue;
    }
    if (!is_format_character(c)) out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  // From the back: white space is at most three bytes long, so try the sequence that
  // would end here.
  std::size_t end = text.size(), prefix = 0;
  while (end > 0) {
    bool trimmed = false;
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
      char32_t c = 0;
      // The sequence must decode to exactly `len` bytes ending at `end`; a continuation byte
      // cannot start a sequence, so the tail of a longer character never matches.
      if (sequence_at(text, end - len, prefix, &c) == len && is_white_space(c)) {
        end -= len;
        trimmed = true;
        break;
      }
    }
    if (!trimmed) break;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0, prefix = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    std::size_t n = sequence_at(text, begin, prefix, &c);
    // The leading trim stops at the first invalid byte or non-space character; what remains is
    // then trimmed from the back.
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  return trim_end_white_space(text.substr(begin));
}

}  // namespace yav::base
