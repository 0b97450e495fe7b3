/*
 * Checks perch_dir_for, with and without a parent. An accepted id maps to a path under yavery and
 * nothing is created on disk; a refused id returns an error whose message contains "invalid
 * agent_id".
 */
#include "transport/perch_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using testing::HomeTest;
namespace fs = std::filesystem;

class PerchDirTest : public HomeTest {};

TEST_F(PerchDirTest, ResolvesOnlyIdsThatPassTheAgentIdRule) {
  struct Case {
    std::string id;
    std::optional<std::string> parent;
    std::optional<std::string> relative;  ///< under yavery; none when refused
  };
  // The -psyche and -w12 suffixes nest under their prefix's folder, while -spine stays flat. A
  // given parent replaces the prefix, so x-psyche under "self" goes to self/nested/x-psyche. A
  // parent that is empty or has a path step is refused, as are a backslash, a NUL kept by building
  // the string with length 3, ".", and a 65-character id.
  const std::vector<Case> cases = {
      {"alpha", std::nullopt, "alpha"},
      {"alpha-psyche", std::nullopt, "alpha/nested/alpha-psyche"},
      {"alpha-w12", std::nullopt, "alpha/nested/alpha-w12"},
      {"alpha-spine", std::nullopt, "alpha-spine"},
      {"x-psyche", "self", "self/nested/x-psyche"},
      {"x-psyche", "../up", std::nullopt},
      {"x-psyche", "", std::nullopt},
      {"../up", std::nullopt, std::nullopt},
      {"a\\b", std::nullopt, std::nullopt},
      {std::string("a\0b", 3), std::nullopt, std::nullopt},
      {".", std::nullopt, std::nullopt},
      {std::string(65, 'x'), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Passing the parent as a string_view picks the overload that takes a parent; the other cases
    // resolve the id alone.
    auto dir = c.parent ? perch_dir_for(c.id, std::string_view(*c.parent)) : perch_dir_for(c.id);
    if (c.relative) {
      ASSERT_TRUE(dir.has_value()) << c.id;
      EXPECT_EQ(*dir, yavery() / *c.relative);
      EXPECT_FALSE(fs::exists(*dir)) << "resolving creates no perch";
    } else {
      ASSERT_FALSE(dir.has_value()) << c.id;
      EXPECT_NE(dir.error().message().find("invalid agent_id"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace yav::transport
