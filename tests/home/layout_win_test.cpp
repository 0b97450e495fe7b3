// Perch folders on a file system that ignores case and keeps device names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "home/layout.h"
#include "home/support/layout_fixture.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WinLayoutTest : public yav::testing::LayoutTest {};

TEST_F(WinLayoutTest, AnIdSpeltOtherwiseThanAnExistingFolderIsRefused) {
  fs::create_directories(yavery_dir() / "alice" / "nested" / "alice-psyche");
  ASSERT_TRUE(perch_dir("alice"));
  ASSERT_TRUE(nested_perch_dir("alice", "alice-psyche"));
  for (auto refused : {perch_dir("Alice"), nested_perch_dir("ALICE", "ALICE-psyche"),
                       nested_perch_dir("alice", "Alice-psyche")}) {
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("ignores case"));
  }
  EXPECT_THAT(perch_dir("Alice").error().message(), HasSubstr("'alice'"));
  // A new id of its own case is free.
  EXPECT_TRUE(perch_dir("Bob"));
}

TEST_F(WinLayoutTest, DeviceNamesAreRefusedAsNewIdsOnly) {
  for (const char* device : {"CON", "con", "PRN", "AUX", "NUL", "nUl", "COM1", "com9", "LPT1",
                             "lpt9"}) {
    SCOPED_TRACE(device);
    auto refused = perch_dir(device);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), HasSubstr("keeps that name for a device"));
    EXPECT_FALSE(nested_perch_dir(device, std::string(device) + "-psyche"));
  }
  for (const char* id : {"CONSOLE", "COM0", "COM10", "LPT", "nul_1", "a-con"}) {
    EXPECT_TRUE(perch_dir(id)) << id;
  }
  // An id with a stored record (kept where no device name is looked up) is never refused.
  fs::create_directories(fs::path(L"\\\\?\\" + tracked_root().wstring()) / "agents" / "AUX");
  EXPECT_TRUE(perch_dir("AUX"));
}

}  // namespace
}  // namespace yav::home
