/*
 * Checks that each set_env or unset_env is seen by get_env, which returns any set value, empty
 * included, and by get_env_nonempty, which treats an empty value as unset. Values must come back
 * byte for byte, and names containing '=' or empty names are refused.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include "platform/system.h"

namespace yav::platform {
namespace {

TEST(Environment, SetAndUnsetAreSeenByTheReads) {
  const std::string name = "YAV_PLATFORM_ENVIRONMENT_TEST";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> plain, nonempty;
  };
  // Unsetting is checked twice: once after an empty value and once after a non-ASCII one, so it
  // always removes a live variable.
  const Case cases[] = {
      {"x y", "x y", "x y"},
      {"", "", std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
      {"naïve ✓ \xf0\x9f\x98\x80", "naïve ✓ \xf0\x9f\x98\x80", "naïve ✓ \xf0\x9f\x98\x80"},
      {nullptr, std::nullopt, std::nullopt},
      // Not UTF-8 (an encoded lone surrogate), yet it comes back byte for byte.
      {"\xed\xa0\x80", "\xed\xa0\x80", "\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ASSERT_TRUE(set_env(name, c.value));
    } else {
      ASSERT_TRUE(unset_env(name));
    }
    // plain is what get_env must return and nonempty what get_env_nonempty must return; nullopt
    // means absent.
    EXPECT_EQ(get_env(name), c.plain);
    EXPECT_EQ(get_env_nonempty(name), c.nonempty);
  }
  EXPECT_FALSE(set_env("YAV=BAD", "x"));
  EXPECT_FALSE(set_env("", "x"));
}

}  // namespace
}  // namespace yav::platform
