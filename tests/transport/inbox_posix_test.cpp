// The inbox against named pipes and links planted in a perch (POSIX).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "transport/inbox.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;
using InboxPosix = testing::HomeTest;

// A message file is for the addressee's owner alone.
TEST_F(InboxPosix, MessageFilesAreTheOwnersAlone) {
  auto perch = yavery() / "alpha";
  ASSERT_TRUE(write_to_inbox_at(perch, "a", "first"));
  const auto files = names_in(perch / "inbox");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::status(perch / "inbox" / files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Links and pipes planted in a perch never carry a write, a read or a delete outside it.
TEST_F(InboxPosix, PlantedLinksAndPipesAreNeverFollowed) {
  const fs::path outside = root() / "outside";
  spit(outside / "victim", "precious");
  spit(outside / "secret.msg", "__REPLY_TO__:x\nsecret");
  auto perch = yavery() / "alpha";
  fs::create_directories(perch / "inbox");
  fs::create_symlink(outside / "victim", perch / ".has-messages");
  fs::create_symlink(outside / "victim", perch / ".idle-ready");
  fs::create_symlink(outside / "secret.msg", perch / "inbox" / "1.msg");
  ASSERT_EQ(::mkfifo((perch / "inbox" / "2.msg").c_str(), 0644), 0);
  spit(perch / "inbox" / "3.msg", "own");

  set_has_messages_at(perch);
  set_idle_ready_at(perch);
  EXPECT_FALSE(fs::is_symlink(perch / ".has-messages"));
  EXPECT_EQ(drain_inbox_at(perch), std::vector<std::string>{"own"});
  clear_has_messages_at(perch);
  EXPECT_EQ(slurp(outside / "victim"), "precious");
  EXPECT_EQ(slurp(outside / "secret.msg"), "__REPLY_TO__:x\nsecret");

  // An inbox that is itself a link is neither written nor drained.
  auto bob = yavery() / "bob";
  fs::create_directories(bob);
  fs::create_directory_symlink(outside, bob / "inbox");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(write_to_inbox_at(bob, "", "x"));
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(drain_inbox_at(bob).empty());
  EXPECT_EQ(names_in(outside), (std::vector<std::string>{"secret.msg", "victim"}));
}

}  // namespace
}  // namespace yav::transport
