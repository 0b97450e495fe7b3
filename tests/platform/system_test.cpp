/*
 * Checks the portable system helpers: the running program's path is absolute, names this test
 * binary and is a regular file, and environment reads tell an unset variable from one set to
 * empty.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include "platform/environment.h"

namespace yav::platform {
namespace {

TEST(System, SelfExecutableIsThisTestProgram) {
  auto self = self_executable();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_EQ(self.stem(), "yav_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(self));
}

TEST(System, EnvironmentReadsTellUnsetFromEmpty) {
  const char* name = "YAV_PLATFORM_TEST_VARIABLE";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> plain, nonempty;
  };
  // The empty value is where the two reads differ: get_env gives an empty string, get_env_nonempty
  // gives none, as for unset.
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"x y", "x y", "x y"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      set_env(name, c.value);
    } else {
      unset_env(name);
    }
    EXPECT_EQ(get_env(name), c.plain);
    EXPECT_EQ(get_env_nonempty(name), c.nonempty);
  }
  // Unset at the end so the variable outlives neither the test nor its last case.
  unset_env(name);
}

}  // namespace
}  // namespace yav::platform
