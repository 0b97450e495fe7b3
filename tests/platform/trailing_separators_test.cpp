/*
 * Checks that trailing separators are dropped from paths given as UTF-8, while a root keeps the
 * separator that is its whole name.
 */
#include "platform/trailing_separators.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8_path.h"

namespace yav::platform {
namespace {

// Written with '/', which both systems take for a separator.
TEST(TrailingSeparators, DroppedExceptARootsOwn) {
  struct Case {
    std::string given, expected;
  };
  // A run of separators goes entirely, and an empty path or a lone "/" comes back unchanged.
  const Case cases[] = {
      {"a/b/", "a/b"}, {"a/b//", "a/b"}, {"/a/b/", "/a/b"}, {"a/b", "a/b"},
      {"a/./", "a/."}, {"../", ".."},    {"/", "/"},        {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_of(without_trailing_separators(path_from_utf8(c.given))), c.expected) << c.given;
  }
}

}  // namespace
}  // namespace yav::platform
