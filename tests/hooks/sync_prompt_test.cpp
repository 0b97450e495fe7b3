/*
 * Tests the sync offer: its block against a golden file, the due rule over sync states, remind
 * times and gh availability, and delivery to a perch. Delivery records RemindLater with a remind
 * time twelve hours after the clock's time. The stored record is consulted before the gh probe
 * runs. Each delivery test gets its own TempHome, so its sync record and perch start empty.
 */
#include "hooks/sync_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "hooks/support/temp_home.h"
#include "platform/clock.h"
#include "transport/perch_dir.h"
#include "transport/spool.h"

namespace yav::hooks {
namespace {

using home::SyncSettings;
using home::SyncState;

// Reads a file under tests/hooks/golden in the source tree; a missing file yields the empty text,
// so the comparison fails rather than the test crashing.
std::string sync_golden(const char* name) {
  std::ifstream in(std::string(YAV_SOURCE_DIR) + "/tests/hooks/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(SyncOffer, BlockIsTheGoldenText) {
  const std::string block = build_sync_prompt_block();
  // The byte count and the golden file both pin the block, so a text change must update both.
  EXPECT_EQ(block.size(), 1341u);
  EXPECT_EQ(block, sync_golden("sync_offer.txt"));
  // The block is plain text, without the hook output JSON keys around it.
  EXPECT_EQ(block.find("additionalContext"), std::string::npos);
  EXPECT_EQ(block.find("hookSpecificOutput"), std::string::npos);
}

TEST(SyncOffer, PredicateTable) {
  struct Case {
    SyncState state;
    std::optional<std::string> remind_after;
    const char* now;
    bool gh;
    bool due;
  };
  const char* t0 = "2026-05-27T00:00:00Z";
  const char* t12 = "2026-05-27T12:00:00Z";
  // Traced from the rows: RemindLater with a remind time of 12:00 is not due at 00:00 but is due
  // at exactly 12:00, so the bound is inclusive. Without gh, Unset and RemindLater are not due,
  // and Enabled, Declined and Failing are never due.
  const Case cases[] = {
      {SyncState::Unset, {}, t0, true, true},
      {SyncState::Unset, {}, t0, false, false},
      {SyncState::RemindLater, {}, t0, true, true},
      {SyncState::RemindLater, {}, t0, false, false},
      {SyncState::RemindLater, t12, t0, true, false},
      {SyncState::RemindLater, t12, t12, true, true},
      {SyncState::RemindLater, t12, "2026-05-27T12:00:01Z", true, true},
      {SyncState::Enabled, {}, t0, true, false},
      {SyncState::Declined, {}, t0, true, false},
      {SyncState::Failing, {}, t0, true, false},
  };
  for (const Case& c : cases) {
    SyncSettings record;
    record.state = c.state;
    record.remind_after_ts = c.remind_after;
    EXPECT_EQ(should_emit_sync_prompt(record, c.now, c.gh), c.due)
        << home::sync_state_text(c.state) << " " << c.now << " gh=" << c.gh;
    // Without `gh` the possibility alone decides whether the probe runs at all.
    EXPECT_EQ(sync_prompt_possible(record, c.now), should_emit_sync_prompt(record, c.now, true));
  }
}

// A failed drain reads as nothing pending, so assertions on an empty result cannot tell the two
// apart.
std::vector<std::string> pending(const std::string& perch) {
  auto rows = transport::drain_all(perch);
  return rows ? *rows : std::vector<std::string>{};
}

TEST(SyncOffer, DeliveredOnceThenDeferredTwelveHours) {
  test::TempHome home;
  // The comment's date is 00:00 UTC, so the record's last_prompted_ts is that instant and
  // remind_after_ts is twelve hours later.
  platform::FakeWallClock clock(std::chrono::system_clock::from_time_t(1779840000));  // 2026-05-27
  const auto gh = [] { return true; };

  EXPECT_EQ(deliver_sync_prompt_to_perch("alice", gh), SyncPromptOutcome::Delivered);
  const auto rows = pending("alice");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], build_sync_prompt_block());
  const SyncSettings record = home::read_sync_settings();
  EXPECT_EQ(record.state, SyncState::RemindLater);
  EXPECT_EQ(record.last_prompted_ts, "2026-05-27T00:00:00Z");
  EXPECT_EQ(record.remind_after_ts, "2026-05-27T12:00:00Z");

  // The remind time is 12:00 and the clock reads 00:00, so nothing is sent. Advancing exactly
  // twelve hours makes the clock equal the remind time, which the table shows is due.
  EXPECT_EQ(deliver_sync_prompt_to_perch("alice", gh), SyncPromptOutcome::NotDue);
  clock.advance(std::chrono::hours(12));
  EXPECT_EQ(deliver_sync_prompt_to_perch("alice", gh), SyncPromptOutcome::Delivered);
  // The first row was already drained, so one row here means the second delivery added exactly
  // one.
  EXPECT_EQ(pending("alice").size(), 1u);
}

TEST(SyncOffer, RecordIsReadBeforeGhIsProbed) {
  test::TempHome home;
  int probes = 0;
  const auto gh = [&] {
    ++probes;
    return false;
  };
  // In these states no offer is possible, so gh must not be called at all.
  for (SyncState state : {SyncState::Enabled, SyncState::Declined, SyncState::Failing}) {
    SyncSettings record;
    record.state = state;
    ASSERT_TRUE(home::write_sync_settings(record));
    EXPECT_EQ(deliver_sync_prompt_to_perch("alice", gh), SyncPromptOutcome::NotDue);
  }
  EXPECT_EQ(probes, 0);
  // Only a record that allows an offer pays for the probe; without gh nothing is sent.
  SyncSettings record;
  record.state = SyncState::RemindLater;
  ASSERT_TRUE(home::write_sync_settings(record));
  // RemindLater without a remind time allows an offer, so gh is probed once. It answers false, so
  // nothing is queued and the stored record stays as written.
  EXPECT_EQ(deliver_sync_prompt_to_perch("alice", gh), SyncPromptOutcome::NotDue);
  EXPECT_EQ(probes, 1);
  EXPECT_TRUE(pending("alice").empty());
  EXPECT_EQ(home::read_sync_settings(), record);
}

}  // namespace
}  // namespace yav::hooks
