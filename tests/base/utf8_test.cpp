#include "base/utf8.h"

#include <gtest/gtest.h>

namespace yav::base {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"é ✓ 𝄞", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x9C", false},          // truncated
      {"\x80", false},              // lone continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  EXPECT_EQ(decode_lossy("ok é"), "ok é");
  EXPECT_EQ(decode_lossy("a\xFF"
                         "b"),
            "a" + kFffd + "b");
  // A truncated three-byte sequence is one replacement, not two.
  EXPECT_EQ(decode_lossy("\xE2\x9C"
                         "x"),
            kFffd + "x");
  // Each byte of an overlong form and each lone continuation is its own replacement.
  EXPECT_EQ(decode_lossy("\xC0\xAF"), kFffd + kFffd);
  EXPECT_EQ(decode_lossy("\xED\xA0\x80"), kFffd + kFffd + kFffd);
  EXPECT_EQ(decode_lossy("\xE2\x9C\xE2\x9C\x93"), kFffd + "✓");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  body  ", "body"},
      {"\u00A0\u3000x\u2028\u0085", "x"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"a b", "a b"},
      {"\xFF x \xFF", "\xFF x \xFF"},
      {"\u2003\u205Fmid dle\u202F\u1680", "mid dle"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace yav::base
