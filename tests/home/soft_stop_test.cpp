/*
 * Tests soft_stop_perch, safe_to_remove and sweep_own_orphaned_workers on perch trees built with
 * the perch_tree helpers. soft_stop_perch clears a perch's markers and the .msg files in its
 * inbox, but keeps its record, its data and its nested perches. The sweep visits a self's nested
 * folder and flat siblings such as me-w7, and removes offline workers that safe_to_remove allows.
 * Several tests plant links to an outside folder and compare that folder's tree before and after,
 * showing that nothing is deleted through a link.
 */
#include "home/soft_stop.h"

#include <gtest/gtest.h>

#include <set>

#include "home/layout.h"
#include "platform/process.h"
#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;
using yav::testing::age_path;
using yav::testing::make_perch;
using yav::testing::perch_record;
using yav::testing::spit;

// Every path under `dir`, relative to it.
std::set<std::string> tree(const fs::path& dir) {
  // Relative paths with generic separators let the expected sets match on every system.
  // Directories are listed as entries too, so an emptied inbox still shows up as "inbox".
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.insert(e.path().lexically_relative(dir).generic_string());
  }
  return out;
}

class SoftStop : public yav::testing::HomeTest {};

TEST_F(SoftStop, RemovesMarkersAndInboxMessagesAndKeepsTheRest) {
  auto perch = yavery() / "alpha";
  // ready=true adds a ready marker; it is missing from the kept set below, so soft stop removes
  // it.
  make_perch(perch, perch_record("alpha", "1"), /*ready=*/true);
  // Of these, poison, .idle-ready and .has-messages are removed, while spool.db and
  // .last-commune-epoch stay.
  for (const char* name :
       {"poison", ".idle-ready", ".has-messages", "spool.db", ".last-commune-epoch"}) {
    spit(perch / name, "x");
  }
  // A directory named like a message must survive, so only files are removed from the inbox.
  fs::create_directories(perch / "inbox" / "dir.msg");
  fs::create_directories(perch / "nested" / "alpha-psyche");
  // The nested perch's own ready marker is kept: soft stop does not descend into nested.
  spit(perch / "nested" / "alpha-psyche" / "ready", "");
  // Only a.msg and e.x.msg go. A bare .msg, the uppercase c.MSG and d.msg.bak stay, so the match
  // is a case-sensitive .msg suffix with something before it.
  for (const char* name : {"a.msg", "b.txt", ".msg", "c.MSG", "d.msg.bak", "e.x.msg"}) {
    spit(perch / "inbox" / name, "m");
  }

  const std::set<std::string> kept = {
      "info.json",       "spool.db",    ".last-commune-epoch", "inbox",
      "inbox/dir.msg",   "inbox/b.txt", "inbox/.msg",          "inbox/c.MSG",
      "inbox/d.msg.bak", "nested",      "nested/alpha-psyche", "nested/alpha-psyche/ready"};
  soft_stop_perch(perch);
  EXPECT_EQ(tree(perch), kept);
  soft_stop_perch(perch);
  EXPECT_EQ(tree(perch), kept) << "a second soft stop changes nothing";

  auto bare = yavery() / "beta";
  make_perch(bare, perch_record("beta", "1"), /*ready=*/true);
  spit(bare / "poison", "");
  soft_stop_perch(bare);
  // A perch without an inbox directory ends holding only its record.
  EXPECT_EQ(tree(bare), std::set<std::string>{"info.json"}) << "no inbox directory";
  soft_stop_perch(yavery() / "missing");  // returns normally
}

// A linked inbox and a linked marker are planted. The marker link is removed as a link while its
// target stays, and the linked inbox is not emptied.
TEST_F(SoftStop, NeverDeletesThroughALink) {
  const fs::path outside = work() / "outside";
  fs::create_directories(outside);
  for (const char* name : {"ready", ".idle-ready", ".has-messages", "keep.msg"}) {
    spit(outside / name, "x");
  }
  const std::set<std::string> everything = tree(outside);

  auto perch = yavery() / "alpha";
  make_perch(perch, perch_record("alpha", "1"));
  fs::create_directory_symlink(outside, perch / "inbox");
  fs::create_symlink(outside / ".has-messages", perch / ".has-messages");
  soft_stop_perch(perch);
  EXPECT_FALSE(fs::exists(fs::symlink_status(perch / ".has-messages")));  // the link itself

  // A perch that is itself a link is not entered either; the final tree comparison covers every
  // planted file.
  fs::create_directory_symlink(outside, yavery() / "bob");
  soft_stop_perch(yavery() / "bob");
  EXPECT_EQ(tree(outside), everything);
}

// A directory holding info.json is removable at once. A bare directory becomes removable only when
// its modification time is between 20 and 30 seconds old or older; a time in the future and a
// missing path also count as removable.
TEST_F(SoftStop, SafeToRemoveWithARecordOrAfterTheGraceWindow) {
  auto with_record = work() / "with_record";
  make_perch(with_record, "{}");
  EXPECT_TRUE(safe_to_remove(with_record));

  auto fresh = work() / "fresh";
  fs::create_directories(fresh);
  EXPECT_FALSE(safe_to_remove(fresh));
  // Well inside the window: a loaded machine may take seconds between the two lines.
  age_path(fresh, std::chrono::seconds(20));
  EXPECT_FALSE(safe_to_remove(fresh));
  age_path(fresh, std::chrono::seconds(30));
  EXPECT_TRUE(safe_to_remove(fresh));
  age_path(fresh, std::chrono::seconds(-3600));
  EXPECT_TRUE(safe_to_remove(fresh)) << "a change time in the future";
  EXPECT_TRUE(safe_to_remove(work() / "gone"));
}

class Sweep : public yav::testing::HomeTest {
 protected:
  // Builds <yavery>/<parent>/nested/<child>; dead_pid gives a pid that names no process.
  fs::path nested(const std::string& parent, const std::string& child) {
    return yavery() / parent / "nested" / child;
  }
  std::string dead_pid() { return std::to_string(yav::testing::reaped_child_pid()); }
};

// Four are removed: w1 (dead pid), w5 (pid 0), w8 (no record, 31 s old) and the flat me-w7. Kept
// are w2 and me-w9 (the test's own live pid), w4 (pid given as a string), w6 (no record, fresh),
// the psyche perch, the other self's worker, me-wx-w1 and the plain file me-w10.
TEST_F(Sweep, RemovesOnlyOwnOfflineWorkersThatAreSafe) {
  make_perch(nested("me", "me-w1"), perch_record("me-w1", dead_pid(), "working"));
  make_perch(nested("me", "me-w2"), perch_record("me-w2", std::to_string(platform::current_pid())), true);
  make_perch(nested("me", "me-w4"), perch_record("me-w4", "\"BUSY\""), true);
  make_perch(nested("me", "me-w5"), perch_record("me-w5", "0", "working"), true);
  make_perch(nested("me", "me-w6"), "");  // being created: no record yet
  make_perch(nested("me", "me-w8"), "");
  age_path(nested("me", "me-w8"), std::chrono::seconds(31));
  make_perch(nested("me", "me-psyche"), perch_record("me-psyche", dead_pid()));
  make_perch(nested("other", "other-w1"), perch_record("other-w1", dead_pid()));
  make_perch(yavery() / "me-w7", perch_record("me-w7", dead_pid()));
  make_perch(yavery() / "me-wx-w1", perch_record("me-wx-w1", dead_pid()));
  make_perch(yavery() / "me-w9", perch_record("me-w9", std::to_string(platform::current_pid())), true);
  spit(yavery() / "me-w10", "a plain file");

  EXPECT_EQ(sweep_own_orphaned_workers("me"), 4u);
  for (const auto& gone :
       {nested("me", "me-w1"), nested("me", "me-w5"), nested("me", "me-w8"), yavery() / "me-w7"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  for (const auto& kept : {nested("me", "me-w2"), nested("me", "me-w4"), nested("me", "me-w6"),
                           nested("me", "me-psyche"), nested("other", "other-w1"),
                           yavery() / "me-wx-w1", yavery() / "me-w9", yavery() / "me-w10"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u) << "nothing left to sweep";
  // The other self's nested worker has a dead pid, so its own sweep removes exactly that one.
  EXPECT_EQ(sweep_own_orphaned_workers("other"), 1u);
  // A self of ".." sweeps nothing and leaves the yavery folder in place.
  EXPECT_EQ(sweep_own_orphaned_workers(".."), 0u);
  EXPECT_TRUE(fs::exists(yavery()));
}

// me's nested folder and the whole "you" perch are links to outside. Neither sweep follows them,
// though both linked trees hold workers with dead pids.
TEST_F(Sweep, NeverSweepsThroughALinkedPerchOrNestedFolder) {
  const fs::path outside = work() / "outside";
  make_perch(outside / "me-w1", perch_record("me-w1", dead_pid()));
  make_perch(outside / "you-w1", perch_record("you-w1", dead_pid()));
  fs::create_directories(yavery() / "me");
  fs::create_directory_symlink(outside, yavery() / "me" / "nested");
  fs::create_directory_symlink(outside, yavery() / "you");
  fs::create_directories(outside / "nested");
  fs::rename(outside / "you-w1", outside / "nested" / "you-w1");
  EXPECT_EQ(sweep_own_orphaned_workers("me"), 0u);
  EXPECT_EQ(sweep_own_orphaned_workers("you"), 0u);
  EXPECT_TRUE(fs::exists(outside / "me-w1"));
  EXPECT_TRUE(fs::exists(outside / "nested" / "you-w1"));
}

}  // namespace
}  // namespace yav::home
