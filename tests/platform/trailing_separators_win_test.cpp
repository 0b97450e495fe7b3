#include <gtest/gtest.h>

#include <string>

#include "platform/trailing_separators.h"
#include "platform/utf8_path.h"

namespace yav::platform {
namespace {

// "Q:" alone is drive Q's current folder, so a drive's root keeps its separator.
TEST(TrailingSeparators, ADriveRootKeepsItsSeparator) {
  struct Case {
    std::string given, expected;
  };
  const Case cases[] = {
      {"Q:\\", "Q:\\"},
      {"Q:/", "Q:/"},
      {"Q:", "Q:"},
      {"Q:\\work\\", "Q:\\work"},
      {"Q:\\work\\\\", "Q:\\work"},
      {"Q:/work/", "Q:/work"},
      {"\\\\?\\Q:\\", "\\\\?\\Q:\\"},
      {"\\\\?\\Q:\\work\\", "\\\\?\\Q:\\work"},
      {"\\\\server\\share\\dir\\", "\\\\server\\share\\dir"},
      {"\\", "\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_of(without_trailing_separators(path_from_utf8(c.given))), c.expected) << c.given;
  }
}

}  // namespace
}  // namespace yav::platform
