// Paths a Windows user can make that are not plain: a name holding an unpaired surrogate
// (valid on NTFS, not Unicode) and a repository at a drive's root. Neither may crash yav.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/support/harness.h"
#include "platform/support/mapped_drive_win.h"
#include "platform/utf8_path.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// U+D800 alone, in the three-byte form the command line carries it in.
const std::string kLone = "\xED\xA0\x80";

TEST(WindowsPaths, ANameWithAnUnpairedSurrogateIsHandledAsAnArgumentAndInAFolder) {
  Sandbox box;
  write_file(box.project() / "note.txt", "stand up\n");
  // The alarm's folder holds such a name: its writer looks through the folder for the
  // leftovers of a killed write. (Wine stores no unpaired surrogate in a name, so there the
  // file bears another name; Windows keeps it.)
  write_file(box.home() / "pulses" / platform::path_from_utf8("stray" + kLone), "");

  const auto set = run_yav(box, {"new-alarm", "alice", "+5m", "--message-file", "note.txt"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.out, StartsWith("ALARM_SET:alice"));
  EXPECT_THAT(read_file(box.home() / "pulses" / "alice.json"), HasSubstr("stand up"));

  const auto missing =
      run_yav(box, {"new-alarm", "alice", "+5m", "--message-file", "gone" + kLone});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("NEW-ALARM-INVALID: cannot read message file gone"));
}

TEST(WindowsPaths, ARepositoryAtADrivesRootIsSeen) {
  Sandbox box;
  const fs::path drive_folder = box.root() / "drive";
  fs::create_directories(drive_folder / ".git");
  fs::create_directories(box.root() / "fakes");
  fs::copy_file(platform::path_from_utf8(YAV_FAKES_DIR "/win/git.exe"),
                box.root() / "fakes" / "git.exe");
  platform::testing::MappedDrive drive(drive_folder);

  Process::Options options = sandbox_options(box);
  options.env = box.environment({{"YAV_FAKE_GIT_OUT", "https://example.com/org/upstream.git\n"}});
  options.cwd = drive.root();
  Process list({yav_binary(), "list", "--here"}, options);
  ASSERT_EQ(list.wait_exit(), 0) << list.err();
  EXPECT_THAT(list.err(), Not(HasSubstr("not in a repository")));
}

}  // namespace
}  // namespace yav::e2e
