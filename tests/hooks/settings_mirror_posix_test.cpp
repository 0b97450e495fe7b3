// The settings mirror on POSIX: the replaced file keeps its mode, and links are followed or
// refused as they must be.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/json.h"
#include "hooks/support/settings_mirror_fixture.h"
#include "hooks/support/text_file.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;
using test::SettingsMirrorTest;

// Mode 0600 is set first; after the run, a new inode shows the file was replaced rather than
// rewritten, and the mode bits show it was carried over.
TEST_F(SettingsMirrorTest, ReplacesTheFileWholeKeepingItsMode) {
  test::write_text(env_file_, "export YAV=\"/new/yav\"\n");
  test::write_text(settings_, R"({"env":{"YAV":"/old/yav"}})");
  fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write);
  struct stat before {};
  ::stat(settings_.c_str(), &before);
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/new/yav LIVE=/new/yav live\n");
  struct stat after {};
  ::stat(settings_.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0600u);
}

// settings_ is a symlink to a file elsewhere. The mirror must edit the target's text and leave the
// link in place.
TEST_F(SettingsMirrorTest, ASettingsFileThatIsALinkStaysOne) {
  const fs::path kept = home_.root() / "dotfiles/claude-settings.json";
  test::write_text(kept, R"({"model":"m"})");
  fs::create_directories(config_);
  fs::create_symlink(kept, settings_);
  test::write_text(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/y LIVE=/y live\n");
  EXPECT_TRUE(fs::is_symlink(settings_));
  EXPECT_EQ(test::read_text(kept), R"({"model":"m","env":{"YAV":"/y","LIVE":"/y live"}})");
}

// A symlink pointing outside is planted at the temporary name the mirror uses. That name is built
// from this process's pid because the mirror runs in-process. The sync must still succeed without
// writing through the link.
TEST_F(SettingsMirrorTest, NeverWritesThroughALinkUnderItsTemporaryName) {
  const fs::path outside = home_.root() / "outside";
  test::write_text(outside, "precious");
  test::write_text(settings_, R"({"model":"m"})");
  fs::create_symlink(outside, config_ / fmt::format("settings.json.yav.{}.tmp", ::getpid()));
  test::write_text(env_file_, "export YAV=\"/y\"\n");
  EXPECT_EQ(run(), "[yav] synced settings.json env: YAV=/y LIVE=/y live\n");
  EXPECT_EQ(test::read_text(outside), "precious");
  EXPECT_EQ(base::parse_json(test::read_text(settings_))->at("env").at("YAV"), "/y");
}

}  // namespace
}  // namespace yav::hooks
