/*
 * Exercises the inbox's marker files and message files in a home made by HomeTest. Markers are
 * set, checked and cleared both by perch path and by agent id, which goes through the same
 * nested-perch rule as perch_dir_for. Messages are written under a FakeWallClock so that their
 * file names can be predicted, and are then drained in order. The last test covers a write whose
 * inbox folder cannot be created.
 */
#include "transport/inbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HomeTest;
using testing::names_in;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

class InboxTest : public HomeTest {};

TEST_F(InboxTest, MarkersComeAndGo) {
  auto perch = root() / "custom" / "perch";
  set_has_messages_at(perch);
  EXPECT_TRUE(has_messages_at(perch));
  EXPECT_EQ(fs::file_size(perch / ".has-messages"), 0u);
  // Clearing twice shows that clearing a marker that is already gone causes no error, and the
  // check that follows still finds no marker.
  clear_has_messages_at(perch);
  clear_has_messages_at(perch);
  EXPECT_FALSE(has_messages_at(perch));

  EXPECT_FALSE(is_idle_ready_at(perch));
  set_idle_ready_at(perch);
  EXPECT_TRUE(fs::exists(perch / ".idle-ready"));
  EXPECT_TRUE(is_idle_ready_at(perch));
  clear_idle_ready_at(perch);
  EXPECT_FALSE(is_idle_ready_at(perch));

  // Setting idle-ready on a perch folder that does not exist creates nothing at all, whereas
  // set_has_messages_at above created custom/perch along with its marker.
  set_idle_ready_at(root() / "missing");
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

TEST_F(InboxTest, IdFormsResolveNestedPerches) {
  set_has_messages("alpha");
  EXPECT_TRUE(fs::exists(yavery() / "alpha" / ".has-messages"));
  // An id ending in -psyche lands in alpha/nested/alpha-psyche beneath its prefix, and never in a
  // folder of its own at the top of yavery.
  set_has_messages("alpha-psyche");
  EXPECT_TRUE(fs::exists(yavery() / "alpha" / "nested" / "alpha-psyche" / ".has-messages"));
  EXPECT_FALSE(fs::exists(yavery() / "alpha-psyche"));

  set_idle_ready("alpha-psyche");
  EXPECT_TRUE(is_idle_ready("alpha-psyche"));
  clear_idle_ready("alpha-psyche");
  EXPECT_FALSE(is_idle_ready("alpha-psyche"));

  // An id containing a path step is refused by every call: nothing appears outside yavery, and
  // idle-ready reads false for it.
  set_has_messages("../escape");
  EXPECT_FALSE(fs::exists(home() / "escape"));
  EXPECT_FALSE(is_idle_ready("../escape"));
}

TEST_F(InboxTest, WritesDrainInOrderAndOnlyMessageFiles) {
  auto perch = yavery() / "alpha";
  // The clock is fixed at 1'700'000'000 s, so the first file name starts with that time in
  // nanoseconds, 1700000000000000000, as checked below.
  platform::FakeWallClock clock(std::chrono::system_clock::time_point(1'700'000'000s));
  ASSERT_TRUE(write_to_inbox_at(perch, "a", "first"));
  clock.advance(2ms);
  ASSERT_TRUE(write_to_inbox_at(perch, "b", "second"));
  // Same clock reading twice: neither write may overwrite the other.
  ASSERT_TRUE(write_to_inbox_at(perch, "", "third"));
  EXPECT_TRUE(has_messages_at(perch));
  auto files = names_in(perch / "inbox");
  ASSERT_EQ(files.size(), 3u);
  EXPECT_TRUE(files[0].starts_with("1700000000000000000-")) << files[0];
  EXPECT_TRUE(files[0].ends_with(".msg"));

  // These strays must survive a drain: a .tmp, an upper-case extension, a name with no extension,
  // a name that is only ".msg", bytes that are not valid UTF-8, and a folder.
  spit(perch / "inbox" / "stray.msg.tmp", "tmp");
  spit(perch / "inbox" / "upper.MSG", "upper");
  spit(perch / "inbox" / "noext", "none");
  spit(perch / "inbox" / ".msg", "hidden");
  spit(perch / "inbox" / "0-bad.msg", "\xFF\xFE");
  fs::create_directories(perch / "inbox" / "1-dir.msg");

  // Messages come back in the order they were written, each ending in a newline. A sender id
  // becomes a "__REPLY_TO__:" first line, and an empty sender adds no such line.
  EXPECT_EQ(
      drain_inbox_at(perch),
      (std::vector<std::string>{"__REPLY_TO__:a\nfirst\n", "__REPLY_TO__:b\nsecond\n", "third\n"}));
  // The drain removed only the files it returned; every stray is still there.
  EXPECT_EQ(names_in(perch / "inbox"),
            (std::vector<std::string>{".msg", "0-bad.msg", "1-dir.msg", "noext", "stray.msg.tmp",
                                      "upper.MSG"}));
  // A second drain finds nothing, and a perch that does not exist drains to an empty list rather
  // than failing.
  EXPECT_TRUE(drain_inbox_at(perch).size() == 0);
  EXPECT_TRUE(drain_inbox_at(root() / "no-perch").empty());
}

TEST_F(InboxTest, InboxCreationFailureWritesNothing) {
  auto perch = yavery() / "alpha";
  // A plain file where the inbox folder should be makes the write fail with a message on stderr,
  // and no has-messages marker is set.
  spit(perch / "inbox", "a file, not a folder");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(write_to_inbox_at(perch, "", "x"));
  EXPECT_TRUE(
      ::testing::internal::GetCapturedStderr().starts_with("yav: failed to create inbox dir: "));
  EXPECT_FALSE(has_messages_at(perch));
}

}  // namespace
}  // namespace yav::transport
