// Files and processes planted in the home directory where they need POSIX: a named pipe, a
// link to an endless device, a shell script that stands in for a listener, and a memory
// limit set with ulimit.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/sanitized_build.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HostileFiles, PlantedRecordsNeitherHangNorCrashACommand) {
  Sandbox box;
  write_file(box.yavery() / "good" / "info.json", listener_record("good", "1"));
  fs::create_directories(box.yavery() / "pipe");
  ASSERT_EQ(::mkfifo((box.yavery() / "pipe" / "info.json").c_str(), 0644), 0);
  fs::create_directories(box.yavery() / "zero");
  fs::create_symlink("/dev/zero", box.yavery() / "zero" / "info.json");
  // A repeated key at every level of a 1.2 MB file.
  std::string deep;
  constexpr int kLevels = 110'000;
  for (int i = 0; i < kLevels; ++i) deep += R"({"x":1,"x":)";
  deep += "1" + std::string(kLevels, '}');
  write_file(box.yavery() / "deep" / "info.json", deep);
  for (const char* id : {"pipe", "zero", "deep"}) write_file(box.yavery() / id / "ready", "");

  auto listed = run_yav(box, {"list", "--all", "--verbose"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_THAT(listed.out, HasSubstr("OFFLINE:good"));
  EXPECT_EQ(run_yav(box, {"whoami"}).exit_code, 1);
  EXPECT_EQ(run_yav(box, {"stop", "--all"}).exit_code, 0);
  EXPECT_THAT(run_yav(box, {"send", "bob"}, "hi").out, StartsWith("SPOOLED:bob"));
}

TEST(HostileFiles, StopAsksTheListenerToEndBeforeItForcesIt) {
  Sandbox box;
  // A stand-in listener named like the program, started as `yav poll alice`, that notes a
  // SIGTERM and ends: a shell copied to `yav` runs the script `poll` with "alice". It names
  // this home relative to its own working directory.
  const fs::path fake = box.root() / "fake";
  fs::create_directories(fake / "sub");
  fs::copy_file("/bin/bash", fake / "yav");
  const fs::path noted = box.root() / "got-sigterm";
  write_file(fake / "sub" / "poll", fmt::format("trap 'echo term > {}; exit 0' TERM\n"
                                                "echo up\n"
                                                "while :; do sleep 0.05; done\n",
                                                noted.string()));
  Process::Options options = sandbox_options(box);
  options.env = box.environment({{"QVL_HOME", "../../qvl"}});
  options.cwd = fake / "sub";
  Process listener({(fake / "yav").string(), "poll", "alice"}, options);
  ASSERT_TRUE(listener.wait_out_line(contains("up")));
  write_file(box.yavery() / "alice" / "info.json", listener_record("alice", std::to_string(listener.pid())));

  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_EQ(listener.wait_exit(), 0);
  EXPECT_EQ(read_file(noted), "term\n");
}

TEST(HostileFiles, EndlessInputIsRefusedWithoutBeingHeldInMemory) {
  YAV_SKIP_WHERE_THE_ADDRESS_SPACE_CANNOT_BE_LIMITED();
  Sandbox box;
  ASSERT_EQ(run_yav(box, {"setup", "alice"}).exit_code, 0);
  struct Case {
    std::string command;  // run with /dev/zero as standard input, in 1 GiB of address space
    int exit_code;
    std::string err_start;
  };
  const Case cases[] = {
      {"send bob alice", 1, "TOO_LARGE:Message too large: more than "},
      {"live commune alice", 1, "TOO_LARGE:Message too large: more than "},
      {"new-alarm alice +5m", 1, "NEW-ALARM-INVALID: message too large: more than "},
      {"new-alarm alice +5m --message-file /dev/zero", 1,
       "NEW-ALARM-INVALID: message too large: more than "},
      {"hook-check", 0, ""},
  };
  for (const Case& c : cases) {
    Process run({"/bin/sh", "-c", "ulimit -v 1048576; exec \"$0\" " + c.command + " </dev/zero",
                 yav_binary()},
                sandbox_options(box));
    // Up to a gibibyte is read before the input is given up: time enough for that.
    EXPECT_EQ(run.wait_exit(std::chrono::minutes(2)), c.exit_code)
        << c.command << ": " << run.err();
    EXPECT_THAT(run.err(), StartsWith(c.err_start)) << c.command;
    if (c.exit_code == 0) {
      EXPECT_EQ(run.out(), "") << c.command;
    }
  }

  // A finite body over the limit is measured exactly; its final line ends do not count.
  auto sent = run_yav(box, {"send", "bob", "alice"}, std::string(16'777'300, 'a') + "\n\n");
  EXPECT_EQ(sent.exit_code, 1);
  EXPECT_THAT(sent.err, StartsWith("TOO_LARGE:Message too large: 16777300 bytes (the limit is "));
}

}  // namespace
}  // namespace yav::e2e
