/*
 * Tests collect, which walks yavery and sorts perch folders into live rows, offline rows, orphans,
 * and folders that hold only a spool of waiting messages. Each perch is built by hand from an
 * info.json record and a ready marker, and liveness depends on the record's pid: this test's own
 * pid stands for a running process and reaped_pid for one that has ended. ListMode's flags and
 * group_by_parent's nesting by path are tested separately on plain rows.
 */
#include "transport/perch_list.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "home/layout.h"
#include "platform/process.h"
#include "transport/spool.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HomeTest;
using testing::reaped_pid;
using testing::spit;
namespace fs = std::filesystem;

// The pid is inserted raw, so it may be a number or a quoted string such as "\"BUSY\"". `extra`
// goes in just before the closing brace and must begin with a comma. The doubled braces are fmt's
// escapes for literal braces.
std::string record(const std::string& id, const std::string& pid, const std::string& extra = "") {
  return fmt::format(
      R"({{"yav_id":"{}","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":{},)"
      R"("session_id":"s","state":"listener"{}}})",
      id, pid, extra);
}

std::vector<std::string> ids(const std::vector<ListRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.id);
  return out;
}

class PerchListTest : public HomeTest {
 protected:
  // Writes info.json only when `info` is non-empty and the ready marker only when `ready` is set,
  // so callers can build a perch missing either one.
  fs::path perch(const std::string& id, const std::string& info, bool ready) {
    auto dir = yavery() / id;
    fs::create_directories(dir);
    if (!info.empty()) spit(dir / "info.json", info);
    if (ready) spit(dir / "ready", "");
    return dir;
  }
  // A running pid for the whole test, so any record naming it counts as live.
  std::string me() const { return std::to_string(platform::current_pid()); }
};

TEST_F(PerchListTest, ClassifiesEachPerchOnce) {
  auto dead = std::to_string(reaped_pid());
  perch("live-own", record("live-own", me()), true);
  // A pid that is not a number still counts as live, as the expected live list shows.
  perch("live-busy", record("live-busy", "\"BUSY\""), true);
  // Its own pid has ended, but its parent_pid is this test's pid, which is enough to keep it live.
  perch("live-parent", record("live-parent", dead, fmt::format(R"(,"parent_pid":{})", me())), true);
  // A ready marker with unreadable info is still live; its info_text is kept without the
  // surrounding whitespace ("not json" below).
  perch("live-garbled", "  not json  \n", true);
  // Ready but with a dead pid: it is reported offline with a " (stale->offline)" suffix, and its
  // ready marker is removed.
  auto stale = perch("stale", record("stale", dead), true);
  auto offline = perch("offline", record("offline", dead), false);
  // This folder and ready-only, which has no record, are the two orphans counted in every mode.
  perch("garbled-offline", "not json", false);
  perch("ready-only", "", true);

  struct Expect {
    ListMode mode;
    std::vector<std::string> live;
    std::vector<std::string> offline;
  };
  const std::vector<std::string> all_live = {"live-busy", "live-garbled", "live-own",
                                             "live-parent"};
  for (const auto& e : {Expect{ListMode::LiveOnly, all_live, {}},
                        Expect{ListMode::All, all_live, {"offline", "stale"}},
                        Expect{ListMode::OfflineOnly, {}, {"offline", "stale"}}}) {
    // The marker is restored on each pass because collect removes it, which shows the removal
    // happens whatever the mode.
    spit(stale / "ready", "");
    auto got = collect(e.mode, std::nullopt, 0s);
    EXPECT_EQ(ids(got.live_rows), e.live);
    EXPECT_EQ(ids(got.offline_rows), e.offline);
    // The counts are the same in every mode; only the row lists are filtered.
    EXPECT_EQ(got.live_count, 4u);
    EXPECT_EQ(got.orphan_count, 2u);  // garbled-offline and ready-only
    // The stale marker goes whatever the mode; nothing else is removed.
    EXPECT_FALSE(fs::exists(stale / "ready"));
    EXPECT_TRUE(fs::exists(stale / "info.json"));
    for (const auto& row : got.offline_rows) {
      EXPECT_EQ(row.state_suffix, row.id == "stale" ? " (stale->offline)" : "") << row.id;
    }
  }
  // Live rows are in id order (busy, garbled, own, parent), so index 1 is the garbled perch and
  // index 2 is live-own.
  auto all = collect(ListMode::All, std::nullopt, 0s);
  EXPECT_EQ(all.live_rows[1].info_text, "not json");
  EXPECT_EQ(all.live_rows[2].info_text, record("live-own", me()));
  EXPECT_EQ(all.live_rows[2].path, yavery() / "live-own");
  EXPECT_TRUE(all.live_rows[2].is_live);
  EXPECT_TRUE(fs::exists(yavery() / "garbled-offline"));
  EXPECT_TRUE(fs::exists(offline / "info.json"));
}

TEST_F(PerchListTest, OrphansNeedTheGraceAndNoLiveWrapper) {
  fs::create_directories(yavery() / "fresh");
  // With the default grace an empty new folder is not yet an orphan; a grace of 0s makes it one,
  // and the folder is still not removed.
  EXPECT_EQ(collect(ListMode::All, std::nullopt).orphan_count, 0u);
  EXPECT_EQ(collect(ListMode::All, std::nullopt, 0s).orphan_count, 1u);
  EXPECT_TRUE(fs::exists(yavery() / "fresh"));

  fs::remove(yavery() / "fresh");
  fs::create_directories(yavery() / "alpha-psyche");
  fs::create_directories(yavery() / "alpha" / "nested" / "alpha-w1");
  spit(yavery() / "alpha" / "info.json", record("alpha", me()));
  // A wrapper pid file naming a running pid shelters both alpha-psyche and alpha/nested/alpha-w1.
  // Once it is removed, both count as orphans, giving 2.
  spit(home::status_dir() / ".psyche-wrapper-alpha.pid", me() + "\n");
  EXPECT_EQ(collect(ListMode::All, std::nullopt, 0s).orphan_count, 0u);
  fs::remove(home::status_dir() / ".psyche-wrapper-alpha.pid");
  EXPECT_EQ(collect(ListMode::All, std::nullopt, 0s).orphan_count, 2u);
  EXPECT_TRUE(fs::exists(yavery() / "alpha-psyche"));
}

// Messages for an id without a perch wait in a top-level folder of nothing but a spool: it is
// named with their count while any waits, counts nowhere once they are read, and is never an
// orphan. A folder with more than a spool and no record, or a nested one, still is.
TEST_F(PerchListTest, AFolderOfOnlyASpoolHoldsMessagesWaitingNoOrphan) {
  const auto erin = yavery() / "erin";
  // erin has only a spool with two messages, so it is listed as {"erin", 2}. broken has a spool
  // and a ready marker but no record, and the nested alpha-w1 has only a spool, so both remain
  // orphans.
  ASSERT_TRUE(spool_message_at(erin, "bob", "late").has_value());
  ASSERT_TRUE(spool_message_at(erin, "bob", "later").has_value());
  ASSERT_TRUE(spool_message_at(perch("broken", "", true), "bob", "x").has_value());
  perch("alpha", record("alpha", me()), false);
  ASSERT_TRUE(spool_message_at(yavery() / "alpha" / "nested" / "alpha-w1", "bob", "y").has_value());

  auto got = collect(ListMode::All, std::nullopt, 0s);
  EXPECT_EQ(got.waiting_without_perch, (std::vector<WaitingWithoutPerch>{{"erin", 2}}));
  EXPECT_EQ(got.orphan_count, 2u);  // broken and alpha-w1
  EXPECT_EQ(ids(got.offline_rows), std::vector<std::string>{"alpha"});

  // Once drained, erin is neither waiting nor an orphan, even though spool.db remains.
  ASSERT_EQ(drain_all_at(erin).value().size(), 2u);
  got = collect(ListMode::All, std::nullopt, 0s);
  EXPECT_TRUE(got.waiting_without_perch.empty());
  EXPECT_EQ(got.orphan_count, 2u);
  EXPECT_TRUE(fs::exists(erin / "spool.db"));
}

TEST_F(PerchListTest, RowsComeInIdOrderWithTheirOwnPendingCounts) {
  perch("beta", record("beta", me()), true);
  auto alpha = perch("alpha", record("alpha", me()), true);
  auto psyche = yavery() / "alpha" / "nested" / "alpha-psyche";
  auto worker = yavery() / "alpha" / "nested" / "alpha-w1";
  for (const auto& dir : {psyche, worker}) {
    fs::create_directories(dir);
    spit(dir / "info.json", record(dir.filename().string(), me()));
    spit(dir / "ready", "");
  }
  // A flat perch whose id would resolve to a nested directory elsewhere.
  perch("gamma-psyche", record("gamma-psyche", me()), true);
  ASSERT_TRUE(spool_message_at(psyche, "", "one").has_value());
  ASSERT_TRUE(spool_message_at(psyche, "", "two").has_value());
  ASSERT_TRUE(spool_message_at(alpha, "", "three").has_value());

  auto got = collect(ListMode::LiveOnly, std::nullopt);
  EXPECT_EQ(ids(got.live_rows), (std::vector<std::string>{"alpha", "alpha-psyche", "alpha-w1",
                                                          "beta", "gamma-psyche"}));
  std::vector<std::uint64_t> pending;
  for (const auto& r : got.live_rows) pending.push_back(r.pending);
  // Each row counts only its own spool: alpha 1, alpha-psyche 2, and 0 for rows that have no
  // spool.
  EXPECT_EQ(pending, (std::vector<std::uint64_t>{1, 2, 0, 0, 0}));
  // Counting created no spool and no perch.
  EXPECT_FALSE(fs::exists(worker / "spool.db"));
  EXPECT_FALSE(fs::exists(yavery() / "beta" / "spool.db"));
  EXPECT_FALSE(fs::exists(yavery() / "gamma"));
}

TEST_F(PerchListTest, RepositoryFilterKeepsPerchesWithHistory) {
  perch(
      "with",
      record(
          "with", me(),
          R"(,"project_history":[{"name":"repoB","branch":"","first_seen":"a","last_seen":"b"}])"),
      true);
  perch("without", record("without", me()), true);
  // A row is kept when any name in its project_history matches the filter. live_count still counts
  // both live perches, and an empty filter list keeps every row.
  auto got = collect(ListMode::LiveOnly, std::vector<std::string>{"repoA", "repoB"});
  EXPECT_EQ(ids(got.live_rows), std::vector<std::string>{"with"});
  EXPECT_EQ(got.live_count, 2u);
  EXPECT_EQ(ids(collect(ListMode::LiveOnly, std::vector<std::string>{}).live_rows).size(), 2u);
}

TEST_F(PerchListTest, EmptyOrMissingRegistryDirectoryGivesNothing) {
  auto got = collect(ListMode::All, std::nullopt, 0s);
  EXPECT_TRUE(got.live_rows.empty());
  EXPECT_TRUE(got.offline_rows.empty());
  EXPECT_EQ(got.live_count + got.orphan_count, 0u);
}

TEST(ListModeTest, FlagsAndVisibility) {
  EXPECT_EQ(ListMode::from_flags(false, false), ListMode::LiveOnly);
  EXPECT_EQ(ListMode::from_flags(true, false), ListMode::All);
  EXPECT_EQ(ListMode::from_flags(false, true), ListMode::OfflineOnly);
  EXPECT_TRUE(ListMode(ListMode::LiveOnly).shows(true));
  EXPECT_FALSE(ListMode(ListMode::LiveOnly).shows(false));
  EXPECT_TRUE(ListMode(ListMode::All).shows(false));
  EXPECT_FALSE(ListMode(ListMode::OfflineOnly).shows(true));
  EXPECT_TRUE(ListMode(ListMode::OfflineOnly).shows(false));
}

ListRow row(const std::string& id, const std::string& path) {
  ListRow r;
  r.id = id;
  r.path = path;
  return r;
}

// Top-level paths become parents, and a nested row goes under the parent whose folder holds it,
// keeping input order. ghost-psyche has no ghost row, so it lands in orphans.
TEST(GroupByParent, NestedRowsGoUnderTheirOwner) {
  auto grouped = group_by_parent({
      row("alpha", "/yavery/alpha"),
      row("alpha-psyche", "/yavery/alpha/nested/alpha-psyche"),
      row("alpha-w1", "/yavery/alpha/nested/alpha-w1"),
      row("alpha-w2", "/yavery/alpha/nested/alpha-w2"),
      row("beta", "/yavery/beta"),
      row("beta-psyche", "/yavery/beta/nested/beta-psyche"),
      row("ghost-psyche", "/yavery/ghost/nested/ghost-psyche"),
  });
  ASSERT_EQ(grouped.groups.size(), 2u);
  EXPECT_EQ(grouped.groups[0].parent.id, "alpha");
  EXPECT_EQ(ids(grouped.groups[0].children),
            (std::vector<std::string>{"alpha-psyche", "alpha-w1", "alpha-w2"}));
  EXPECT_EQ(grouped.groups[1].parent.id, "beta");
  EXPECT_EQ(ids(grouped.groups[1].children), std::vector<std::string>{"beta-psyche"});
  EXPECT_EQ(ids(grouped.orphans), std::vector<std::string>{"ghost-psyche"});

  auto empty = group_by_parent({});
  EXPECT_TRUE(empty.groups.empty() && empty.orphans.empty());
}

// True only when the folder directly above is named "nested".
TEST(GroupByParent, IsNestedPerchLooksAtTheParentName) {
  EXPECT_TRUE(is_nested_perch("/yavery/alpha/nested/alpha-psyche"));
  EXPECT_FALSE(is_nested_perch("/yavery/alpha"));
  EXPECT_FALSE(is_nested_perch("/yavery/alpha/other/x"));
}

TEST_F(PerchListTest, APsycheWhoseFirstTurnFailedSaysSoInItsRow) {
  auto self = perch("s", record("s", me()), true);
  const fs::path psyche = self / "nested" / "s-psyche";
  fs::create_directories(psyche);
  spit(psyche / "info.json", record("s-psyche", me()));
  spit(psyche / "ready", "");
  // Only the first line of first-turn-failed appears in the psyche's suffix, and the parent row s
  // shows none.
  spit(psyche / "first-turn-failed", "not allowed as root\nmore\n");
  auto got = collect(ListMode::All, std::nullopt, 0s);
  ASSERT_EQ(ids(got.live_rows), (std::vector<std::string>{"s", "s-psyche"}));
  EXPECT_EQ(got.live_rows[0].state_suffix, "");
  EXPECT_EQ(got.live_rows[1].state_suffix, " (failed: not allowed as root)");
}

}  // namespace
}  // namespace yav::transport
