// Paths a Windows user can make that are not plain: a name holding an unpaired surrogate
// (valid on NTFS, not Unicode) and a repository at a drive's root. Neither may crash yav.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "platform/process.h"
#include "platform/process_list.h"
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

// The processes whose QVL_HOME lies under `root` (a home spelt otherwise there too).
std::vector<std::string> processes_under(const fs::path& root) {
  const std::string prefix = platform::utf8_of(root);
  std::vector<std::string> found;
  for (const std::uint32_t pid : platform::list_process_ids()) {
    if (pid == platform::current_pid()) continue;
    const auto environment = platform::read_environment(pid);
    if (!environment) continue;
    const auto home = platform::environment_value(*environment, "QVL_HOME");
    if (!home || !home->starts_with(prefix)) continue;
    std::string line = std::to_string(pid) + ":";
    for (const auto& word : platform::read_command_line(pid).value_or(std::vector<std::string>{}))
      line += " " + word;
    found.push_back(line);
  }
  return found;
}

// A home under a folder whose name is not ASCII keeps its Spine: the Spine is started in that
// very home, and stopped there.
TEST(WindowsPaths, TheSpineOfANonAsciiHomeRunsInThatHome) {
  Sandbox box;
  const fs::path parent = box.root() / platform::path_from_utf8("Home J\u00f6hn Smith");
  const fs::path home = parent / "qvl";
  fs::create_directories(home);
  const std::map<std::string, std::optional<std::string>> env{
      {"QVL_HOME", platform::utf8_of(home)}};

  const auto started = run_yav(box, {"live", "start", "bob"}, "", env);
  EXPECT_EQ(started.exit_code, 0) << started.out << started.err;
  EXPECT_THAT(started.err, Not(HasSubstr("the Spine could not be started")));
  const fs::path spine = home / "yavery" / "main-spine";
  EXPECT_TRUE(wait_until([&] { return fs::exists(spine / "ready"); }))
      << started.out << started.err;
  // No other home was made beside it.
  for (const auto& entry : fs::directory_iterator(box.root())) {
    const std::string name = platform::utf8_of(entry.path().filename());
    if (name.starts_with("Home")) {
      EXPECT_EQ(entry.path(), parent) << name;
    }
  }

  EXPECT_EQ(run_yav(box, {"live", "stop", "bob"}, "", env).exit_code, 0);
  EXPECT_EQ(run_yav(box, {"live", "stop", "main-spine"}, "", env).exit_code, 0);
  std::vector<std::string> left;
  EXPECT_TRUE(wait_until([&] {
    left = processes_under(box.root());
    return left.empty();
  })) << ::testing::PrintToString(left);
  for (const auto& line : left) {
    platform::terminate_process(static_cast<std::uint32_t>(std::stoul(line)));
  }
}

}  // namespace
}  // namespace yav::e2e
