// Windows names are UTF-16 that need not be valid: a name with an unpaired surrogate becomes
// text and a path again without loss and without an exception, as the command line's words do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/support/test_support.h"
#include "platform/utf8_path.h"

namespace yav::platform {
namespace {

namespace fs = std::filesystem;

TEST(Utf8Path, UnpairedSurrogatesRoundTripAndInvalidBytesBecomeReplacements) {
  struct Case {
    std::wstring wide;
    std::string text;
  };
  const Case cases[] = {
      {L"a\xD800", "a\xED\xA0\x80"},                  // a lone high half
      {L"\xDC00z", "\xED\xB0\x80z"},                  // a lone low half
      {L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},  // halves in the wrong order
      {L"\xD83D\xDE00", "\xF0\x9F\x98\x80"},          // a proper pair is one character
      {L"C:\\d\xD800\\f", "C:\\d\xED\xA0\x80\\f"},
  };
  for (const auto& c : cases) {
    const fs::path path(c.wide);
    EXPECT_EQ(utf8_of(path), c.text);
    EXPECT_EQ(path_from_utf8(c.text).native(), c.wide);
  }
  // What the library's own conversion refuses.
  EXPECT_THROW((void)fs::path(L"a\xD800").string(), std::exception);
  EXPECT_EQ(path_from_utf8("a\xFF"
                           "b")
                .native(),
            L"a\xFFFD"
            L"b");
  EXPECT_EQ(path_from_utf8("\xC0\xAF").native(), L"\xFFFD\xFFFD") << "an overlong form";
}

TEST(Utf8Path, AFileNamedWithAnUnpairedSurrogateIsFoundByItsText) {
  testing::TempDir dir;
  const std::string name = "lone\xED\xA0\x80.txt";
  std::ofstream(dir.path() / path_from_utf8(name)) << "x";
  std::string found;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    found = utf8_of(entry.path().filename());
  EXPECT_EQ(found, name);
  EXPECT_TRUE(fs::exists(dir.path() / path_from_utf8(found)));
}

}  // namespace
}  // namespace yav::platform
