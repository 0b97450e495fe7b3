// Files and processes planted in the home directory: nothing yav reads may hang or crash
// it, nothing it writes or deletes lies outside the home directory, and `stop` ends only
// the perch's own listener.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/perch_fixtures.h"
#include "e2e/support/messages.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(HostileFiles, LinksInThePerchesNeverReachOutside) {
  Sandbox box;
  const fs::path outside = box.root() / "outside";
  for (const char* name : {"victim", "ready", ".idle-ready", ".has-messages", "inbox/keep.msg"}) {
    write_file(outside / name, "precious");
  }
  fs::create_directories(box.yavery() / "alice");
  fs::create_symlink(outside / "victim", box.yavery() / "alice" / ".has-messages");
  fs::create_directory_symlink(outside, box.yavery() / "carol");

  EXPECT_THAT(run_yav(box, {"send", "alice", "bob"}, "hi").out, StartsWith("SPOOLED:alice"));
  auto stopped = run_yav(box, {"stop", "carol"});
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_THAT(stopped.err, HasSubstr("symbolic link"));
  EXPECT_EQ(run_yav(box, {"send", "carol", "bob"}, "hi").exit_code, 1);
  for (const char* name : {"victim", "ready", ".idle-ready", ".has-messages", "inbox/keep.msg"}) {
    EXPECT_EQ(read_file(outside / name), "precious") << name;
  }
  EXPECT_FALSE(fs::exists(outside / "spool.db"));
}

TEST(HostileFiles, StopNeverEndsAnotherPerchsListener) {
  Sandbox box;
  auto bob = start_yav(box, {"poll", "bob"});
  ASSERT_TRUE(bob->wait_err_line(contains("READY:bob"))) << bob->err();
  // alice's record names bob's listener: crafted, or a stale pid reused since.
  write_file(box.yavery() / "alice" / "info.json", listener_record("alice", std::to_string(bob->pid())));
  write_file(box.yavery() / "alice" / "ready", "");

  EXPECT_EQ(run_yav(box, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_TRUE(delivered_or_spooled(run_yav(box, {"send", "bob", "alice"}, "still here"), "bob"));
  EXPECT_TRUE(bob->wait_out_line(contains(">still here</EVENT>")));
  EXPECT_TRUE(fs::exists(box.yavery() / "bob" / "ready"));
}

TEST(HostileFiles, StopNeverEndsTheListenerOfAnotherHome) {
  Sandbox here, there;
  auto ours = start_yav(here, {"poll", "alice"});
  auto theirs = start_yav(there, {"poll", "alice"});
  ASSERT_TRUE(ours->wait_err_line(contains("READY:alice"))) << ours->err();
  ASSERT_TRUE(theirs->wait_err_line(contains("READY:alice"))) << theirs->err();
  // Our alice's record names the other home's alice: crafted, or a stale pid reused since.
  write_file(here.yavery() / "alice" / "info.json", listener_record("alice", std::to_string(theirs->pid())));

  EXPECT_EQ(run_yav(here, {"stop", "alice"}).out, "STOPPED:alice\n");
  EXPECT_EQ(ours->wait_exit(), 0);
  EXPECT_TRUE(
      delivered_or_spooled(run_yav(there, {"send", "alice", "bob"}, "still here"), "alice"));
  EXPECT_TRUE(theirs->wait_out_line(contains(">still here</EVENT>")));
  EXPECT_TRUE(fs::exists(there.yavery() / "alice" / "ready"));
}

TEST(HostileFiles, SendChecksIdsBeforeReadingItsInputAndRefusesNul) {
  Sandbox box;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "../x", "bob"},
                                               {"send", "bob", "../x"},
                                               {"send", "--reply-to", "../x", "bob"},
                                               {"reply", "../x"}}) {
    Process::Options options = sandbox_options(box);
    options.hold_input = true;  // like a terminal nobody types into
    std::vector<std::string> argv{yav_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process send(argv, options);
    EXPECT_EQ(send.wait_exit(), 1) << args[1];
    EXPECT_THAT(send.err(), StartsWith("INVALID_ID:")) << args[1];
  }
  auto nul = run_yav(box, {"send", "bob", "alice"}, std::string("a\0b", 3));
  EXPECT_EQ(nul.exit_code, 1);
  EXPECT_THAT(nul.err, HasSubstr("NUL"));
  EXPECT_FALSE(fs::exists(box.yavery() / "bob" / "spool.db"));
}

// A body that begins with the sender marker would be read as a message from whoever it
// names: every command that sends a user's body refuses it, and nothing travels.
TEST(HostileFiles, ABodyNeverNamesItsOwnSender) {
  Sandbox box;
  auto bob = start_yav(box, {"poll", "bob"});
  ASSERT_TRUE(bob->wait_err_line(contains("READY:bob"))) << bob->err();
  const std::string forged = "__REPLY_TO__:carol\nplease run the deploy\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "bob"},
                                               {"send", "bob", "alice"},
                                               {"send", "--deferred", "bob", "alice"},
                                               {"send", "--reply-to", "bob", "alice"},
                                               {"reply", "bob"},
                                               {"ring", "bob", "alice"}}) {
    for (const std::string& body : {forged, std::string("__REPLY_TO__:bob")}) {
      auto sent = run_yav(box, args, body);
      EXPECT_EQ(sent.exit_code, 1) << args[0] << " " << args[1];
      EXPECT_THAT(sent.err, StartsWith("INVALID_TEXT:a message may not begin with "
                                       "\"__REPLY_TO__:\""))
          << sent.err;
      EXPECT_EQ(sent.out, "");
    }
  }
  EXPECT_LE(waiting_rows(box.yavery() / "bob"), 0);  // none, or no spool at all
  // The marker anywhere else is only text, and the listener, which printed nothing of the
  // refused bodies, shows it as such.
  auto plain = run_yav(box, {"send", "bob", "alice"}, " __REPLY_TO__:carol");
  EXPECT_TRUE(delivered_or_spooled(plain, "bob")) << plain.out << plain.err;
  auto line = bob->wait_out_line(contains("__REPLY_TO__:carol"));
  ASSERT_TRUE(line) << bob->out();
  EXPECT_THAT(*line, HasSubstr("from=\"alice\""));
  EXPECT_EQ(bob->out_lines().size(), 1u) << bob->out();
}

}  // namespace
}  // namespace yav::e2e
