/*
 * Checks on Windows that the program's own path is absolute and names this test binary with its
 * .exe suffix.
 */
#include <gtest/gtest.h>

#include "platform/system.h"

namespace yav::platform {
namespace {

TEST(System, SelfExecutableIsThisTestProgram) {
  auto self = self_executable();
  EXPECT_TRUE(self.is_absolute()) << self;
  EXPECT_EQ(self.filename(), "yav_platform_tests.exe");
  EXPECT_TRUE(std::filesystem::is_regular_file(self));
}

}  // namespace
}  // namespace yav::platform
