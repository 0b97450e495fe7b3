// How the sender and the listener of a frame whose answer the sender did not see settle it in
// the spool.
#include "transport/frame_settlement.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/process.h"
#include "transport/spool.h"
#include "transport/support/spool_fixture.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::exec;
using testing::query;
using testing::slurp;
using testing::spit;
using testing::SpoolTest;
namespace fs = std::filesystem;

// How sender and listener settle a frame whose answer the sender did not see, in either
// order, and what a claim that is not this frame's does.
TEST_F(SpoolTest, AnUnconfirmedFrameIsSettledOnceInEitherOrder) {
  const std::string key = "4000:5000:00000000000000aa";
  const auto me = platform::current_pid();
  const auto waiting = [&] { return peek_all(alpha()).value().size(); };
  const ClaimsFound before;  // no claim was there before the frame

  // The listener showed it first: the sender takes the claim and stores nothing.
  ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
  EXPECT_EQ(settle_frame_at(alpha(), key, before, me, true, "beta", "m"), FrameSettled::Shown);
  EXPECT_EQ(waiting(), 0u);
  // The claim is taken once: the same frame key again is held.
  EXPECT_EQ(settle_frame_at(alpha(), key, before, me, true, "beta", "m"), FrameSettled::Held);
  EXPECT_EQ(waiting(), 0u);
  // The listener shows it after the sender held it: the held row is taken, no claim is left.
  ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(query(alpha(), "SELECT COUNT(*) FROM frame_claims"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(alpha(), "SELECT COUNT(*) FROM frame_claim_list"), std::vector<std::string>{"0"});
  EXPECT_EQ(query(alpha(), "SELECT delivered FROM messages"), std::vector<std::string>{"1"});

  // A claim there before the sender wrote its frame belongs to another connection of the same
  // ports.
  ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
  const auto found = claims_existing_at(alpha(), key);
  ASSERT_TRUE(found.has_value());
  EXPECT_NE(*found, before);
  EXPECT_EQ(settle_frame_at(alpha(), key, *found, me, true, "beta", "n"), FrameSettled::Held);

  // Kept by the listener: the held row itself waits, nothing is stored twice.
  ASSERT_TRUE(keep_frame_at(alpha(), key, "beta", "n").has_value());
  EXPECT_EQ(waiting(), 1u);
  // Kept first, then the listener reset (it died before its answer): the claim tells the
  // sender, which stores nothing.
  const std::string other = "4000:5001:00000000000000bb";
  ASSERT_TRUE(keep_frame_at(alpha(), other, "beta", "o").has_value());
  EXPECT_EQ(settle_frame_at(alpha(), other, before, me, false, "beta", "o"), FrameSettled::Shown);
  // Refused without a claim: stored to wait.
  EXPECT_EQ(settle_frame_at(alpha(), "4000:5002:00000000000000cc", before, me, false, "beta", "p"),
            FrameSettled::Stored);
  std::vector<std::string> bodies;
  // Held in a variable: a range-for over a temporary's `value()` reads freed memory.
  const auto rows = peek_all(alpha()).value();
  for (const auto& row : rows) bodies.push_back(row.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"n", "o", "p"}));
}

// Before its frame a sender reads the claims on its key: from a spool no one wrote for a while
// the file alone, from one just written as every reader does, with the same answer. A spool
// that does not exist or never held a claim has none. A read that fails is no "none": the
// sender then takes no claim, so a claim that was there before (an earlier connection's of the
// same ports and text, whose sender saw the listener's answer after all) is not taken for its
// own, and its message is held, never reported shown when it may not have been.
TEST_F(SpoolTest, ClaimsBeforeTheFrameAreReadOrTheirReadFails) {
  const std::string key = "4000:5000:00000000000000aa";
  const auto me = platform::current_pid();
  const fs::path file = alpha() / "spool.db";
  for (const bool untouched : {false, true}) {
    SCOPED_TRACE(untouched ? "a spool no one wrote for a minute" : "a spool just written");
    fs::remove_all(alpha());
    // Its time a minute back, as if no one wrote it since.
    const auto settle = [&] {
      if (untouched) fs::last_write_time(file, fs::file_time_type::clock::now() - 1min);
    };
    EXPECT_EQ(claims_existing_at(alpha(), key), ClaimsFound{});
    EXPECT_FALSE(fs::exists(alpha()));
    ASSERT_TRUE(open_spool_at(alpha()).has_value());
    settle();
    EXPECT_EQ(claims_existing_at(alpha(), key), ClaimsFound{});

    // A claim that is only in the write-ahead log (a connection keeps the log from being
    // folded into the file) is found as well.
    {
      auto holder = open_spool_at(alpha());
      ASSERT_TRUE(holder.has_value());
      ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
      settle();
      const auto found = claims_existing_at(alpha(), key);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->last, 1);
      EXPECT_TRUE(found->plain.has_value());
    }
    settle();
    const auto found = claims_existing_at(alpha(), key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->last, 1);
    EXPECT_EQ(std::to_string(found->plain.value_or(-1)),
              query(alpha(), "SELECT claimed_at FROM frame_claims").at(0));
    settle();
    EXPECT_EQ(claims_existing_at(alpha(), "4000:5000:00000000000000bb"), ClaimsFound{})
        << "another key's claims are not this key's";

    // Reads that fail: a log that is no file, a spool that is no database, a table of claims
    // that cannot be read as one.
    fs::create_directory(alpha() / "spool.db-wal");
    settle();
    EXPECT_FALSE(claims_existing_at(alpha(), key).has_value());
    // The claim there before is not taken for one made after the look.
    ASSERT_TRUE(fs::remove(alpha() / "spool.db-wal"));
    EXPECT_EQ(settle_frame_at(alpha(), key, std::nullopt, me, true, "beta", "m"),
              FrameSettled::Held);
    const std::string copy = slurp(file);
    spit(file, std::string(copy.size(), 'x'));
    settle();
    EXPECT_FALSE(claims_existing_at(alpha(), key).has_value());
    spit(file, copy);
    exec(alpha(), "DROP TABLE frame_claim_list");
    exec(alpha(), "CREATE TABLE frame_claim_list (frame_key TEXT)");
    settle();
    EXPECT_FALSE(claims_existing_at(alpha(), key).has_value());
  }
}

// Two frames of one text through the same two ports make two claims on one key (both senders
// slow to settle): each sender takes one, in either order, and an earlier claim there before
// both looked is neither's.
TEST_F(SpoolTest, TwoClaimsOnOneKeyAreEachTakenOnce) {
  const std::string key = "4000:5000:00000000000000aa";
  const auto me = platform::current_pid();
  for (const bool first_settles_first : {true, false}) {
    SCOPED_TRACE(first_settles_first ? "the first sender settles first" : "the second first");
    fs::remove_all(alpha());
    ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());  // the earlier connection's
    const auto first = claims_existing_at(alpha(), key).value();
    ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());  // the first frame's
    const auto second = claims_existing_at(alpha(), key).value();
    ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());  // the second frame's
    const auto settle = [&](const ClaimsFound& found) {
      return settle_frame_at(alpha(), key, found, me, true, "beta", "m");
    };
    EXPECT_EQ(settle(first_settles_first ? first : second), FrameSettled::Shown);
    EXPECT_EQ(settle(first_settles_first ? second : first), FrameSettled::Shown);
    EXPECT_EQ(settle(second), FrameSettled::Held);
  }
}

// A previous version's sender reads the value of its key's row in `frame_claims` before its
// frame and at settling takes that row only if its value is another: a claim made in the same
// millisecond as the one it replaces is still taken by it.
TEST_F(SpoolTest, APreviousVersionsSenderTakesAClaimMadeInTheMillisecondOfTheOneItFound) {
  const std::string key = "4000:5000:00000000000000aa";
  platform::FakeMachineClock clock(5'000'000);
  ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
  const auto found = query(
      alpha(), fmt::format("SELECT claimed_at FROM frame_claims WHERE frame_key = '{}'", key));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
  auto db = open_spool_at(alpha());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(fmt::format("DELETE FROM frame_claims WHERE frame_key = '{}' AND "
                                   "claimed_at <> {}",
                                   key, found[0])
                           .c_str())
                  .has_value());
  EXPECT_EQ(sqlite3_changes(db->handle()), 1);
}

// A sender stalled between giving up and settling while more unanswered frames than the count
// of claims kept reach the listener still finds its claim. Claims no sender took go once they
// are an hour old and that many newer ones were made.
TEST_F(SpoolTest, AClaimOutlivesAFloodOfNewerOnesWhileItsSenderMaySettle) {
  const std::string key = "4000:5000:00000000000000aa";
  const auto found = claims_existing_at(alpha(), key).value();
  ASSERT_TRUE(note_frames_shown_at(alpha(), {key}).has_value());
  std::vector<std::string> flood;
  for (int port = 10000; port < 11100; ++port) {
    flood.push_back(fmt::format("4000:{}:00000000000000bb", port));
  }
  ASSERT_TRUE(note_frames_shown_at(alpha(), flood).has_value());
  EXPECT_EQ(settle_frame_at(alpha(), key, found, platform::current_pid(), true, "beta", "m"),
            FrameSettled::Shown);

  platform::FakeWallClock later(platform::wall_now() + 2h);
  ASSERT_TRUE(note_frames_shown_at(alpha(), {"4000:1:00000000000000cc"}).has_value());
  EXPECT_EQ(query(alpha(), "SELECT COUNT(*) FROM frame_claim_list"),
            std::vector<std::string>{"1025"});
}

// The claim of a previous version's listener is in `frame_claims` alone and carries its clock,
// which a sender in another time namespace reads far off its own: whatever the value, the
// sender takes such a claim made after it looked, and never the one it found before its
// frame, even when that one replaced an older.
TEST_F(SpoolTest, AClaimIsTakenByWhatTheSenderFoundNotByAnyClock) {
  const auto me = platform::current_pid();
  const std::int64_t now = platform::machine_clock_ms();
  struct Case {
    std::string what;
    std::optional<std::int64_t> there_before;  // the claim's value when the sender looked
    std::int64_t at_settle;                    // its value when the sender settles
    FrameSettled expected;
  };
  const Case cases[] = {
      {"a listener whose clock is far behind", std::nullopt, now - 100'000'000,
       FrameSettled::Shown},
      {"a listener whose clock is far ahead", std::nullopt, now + 100'000'000, FrameSettled::Shown},
      {"a claim far behind, claimed again", now - 100'000'000, now, FrameSettled::Shown},
      {"the earlier connection's claim, ahead of the sender's clock", now + 100'000'000,
       now + 100'000'000, FrameSettled::Held},
      {"the earlier connection's claim, behind the sender's clock", now - 100'000'000,
       now - 100'000'000, FrameSettled::Held},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = fmt::format("4000:{}:00000000000000aa", 6000 + n++);
    exec(alpha(), std::string(kFrameTablesSql[1]));
    if (c.there_before) {
      exec(alpha(),
           fmt::format("INSERT INTO frame_claims VALUES ('{}', {})", key, *c.there_before));
    }
    const auto found = claims_existing_at(alpha(), key);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->plain, c.there_before);
    exec(alpha(),
         fmt::format("INSERT OR REPLACE INTO frame_claims VALUES ('{}', {})", key, c.at_settle));
    EXPECT_EQ(settle_frame_at(alpha(), key, *found, me, true, "beta", c.what), c.expected);
  }
  // Claims of listeners whose clocks are far off this one's outlive its own claims.
  for (const std::int64_t off : {-100'000'000, 100'000'000}) {
    const std::string key = fmt::format("4000:{}:00000000000000aa", 6000 + n++);
    exec(alpha(), fmt::format("INSERT INTO frame_claims VALUES ('{}', {})", key, now + off));
    ASSERT_TRUE(note_frames_shown_at(alpha(), {"4000:7000:00000000000000bb"}).has_value());
    EXPECT_EQ(settle_frame_at(alpha(), key, ClaimsFound{}, me, true, "beta", "far"),
              FrameSettled::Shown)
        << off;
  }
}

// Held rows wait again when their listener lets them go, or when it is gone; a living
// listener's rows stay held for every other reader.
TEST_F(SpoolTest, HeldRowsWaitOnlyOnceTheirListenerLetsGoOrIsGone) {
  const auto me = platform::current_pid();
  const auto dead = testing::reaped_pid();
  ASSERT_EQ(
      settle_frame_at(alpha(), "1:2:0000000000000001", ClaimsFound{}, me, true, "beta", "mine"),
      FrameSettled::Held);
  ASSERT_EQ(
      settle_frame_at(alpha(), "1:3:0000000000000002", ClaimsFound{}, me, true, "beta", "kept out"),
      FrameSettled::Held);
  // A listener that is gone: the next open lets its row wait.
  ASSERT_EQ(
      settle_frame_at(alpha(), "1:4:0000000000000003", ClaimsFound{}, dead, true, "beta", "orphan"),
      FrameSettled::Held);
  auto bodies = [&] {
    std::vector<std::string> out;
    const auto rows = peek_all(alpha()).value();
    for (const auto& row : rows) out.push_back(row.body);
    return out;
  };
  EXPECT_EQ(bodies(), std::vector<std::string>{"orphan"});
  std::vector<std::string> asked;
  auto released = release_held_frames_at(alpha(), me, [&](std::string_view key) {
    asked.emplace_back(key);
    return key != "1:3:0000000000000002";
  });
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, 1u);
  EXPECT_EQ(asked, (std::vector<std::string>{"1:2:0000000000000001", "1:3:0000000000000002"}));
  EXPECT_EQ(bodies(), (std::vector<std::string>{"mine", "orphan"}));
  // A perch without a spool gets none.
  EXPECT_EQ(release_held_frames_at(yavery() / "nobody", me, {}), 0u);
  EXPECT_FALSE(fs::exists(yavery() / "nobody"));
  // A row held for over a day stays held for a living listener of this very program file,
  // which settles its own rows (one of another file: e2e.Settlement).
  ASSERT_EQ(
      settle_frame_at(alpha(), "1:5:0000000000000004", ClaimsFound{}, me, true, "beta", "aged"),
      FrameSettled::Held);
  exec(alpha(), "UPDATE messages SET created_at = created_at - 2 * 86400 WHERE body = 'aged'");
  EXPECT_EQ(bodies(), (std::vector<std::string>{"mine", "orphan"}));
}

}  // namespace
}  // namespace yav::transport
