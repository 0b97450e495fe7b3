/*
 * Tests finding psmux.exe in the home's bin directory and the header frame_message puts before
 * each incoming message.
 */
#include "wrapper/psmux.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "hooks/support/temp_home.h"

namespace yav::wrapper {
namespace {

namespace fs = std::filesystem;

TEST(Psmux, LocatedOnlyWhenPresentInBin) {
  test::TempHome home;
  auto missing = Psmux::locate();
  // With no file present, locate fails with no_such_file_or_directory naming the path it expected,
  // yet bin is created anyway.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().message,
            "psmux.exe not found at " + (home.home() / "bin" / "psmux.exe").string());
  EXPECT_TRUE(fs::is_directory(home.home() / "bin"));

  std::ofstream(home.home() / "bin" / "psmux.exe").flush();
  auto found = Psmux::locate();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path(), home.home() / "bin" / "psmux.exe");
}

TEST(Psmux, FrameOfAnIncomingMessage) {
  const std::string frame = frame_message("alice", "hello world");
  EXPECT_EQ(frame, "--- [INCOMING] message from alice ---\nhello world");
  // 37 bytes of header for "alice", 1 newline and 11 of body give 49.
  EXPECT_EQ(frame.size(), 49u);
  // An empty body still keeps the newline after the header.
  EXPECT_EQ(frame_message("bob", ""), "--- [INCOMING] message from bob ---\n");
}

}  // namespace
}  // namespace yav::wrapper
