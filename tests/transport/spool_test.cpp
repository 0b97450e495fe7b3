#include "transport/spool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "home/layout.h"
#include "platform/clock.h"
#include "platform/utf8_path.h"
#include "transport/inbox.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"
#include "transport/wire_frame.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using testing::HomeTest;
using testing::slurp;
using testing::spit;
namespace fs = std::filesystem;

/// Runs one statement on the spool of `perch` and returns the first column of each row.
std::vector<std::string> query(const fs::path& perch, const std::string& sql) {
  auto db = open_spool_at(perch);
  EXPECT_TRUE(db.has_value());
  auto st = db->prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  std::vector<std::string> out;
  while (st->step().value_or(false)) {
    out.push_back(st->column_type(0) == SQLITE_INTEGER ? std::to_string(st->column_int64(0))
                                                       : st->column_bytes(0));
  }
  return out;
}

/// SQLite keeps a CREATE TABLE text as given, less its "IF NOT EXISTS ".
std::string stored_form(std::string_view ddl) {
  std::string text(ddl);
  text.erase(text.find("IF NOT EXISTS "), 14);
  return text;
}

void exec(const fs::path& perch, const std::string& sql) {
  auto db = open_spool_at(perch);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(sql.c_str()).has_value()) << sql;
}

class SpoolTest : public HomeTest {
 protected:
  fs::path alpha() const { return yavery() / "alpha"; }
};

TEST_F(SpoolTest, TableStatementIsStoredVerbatim) {
  ASSERT_TRUE(open_spool_at(alpha()).has_value());
  EXPECT_EQ(kSpoolTableSql.size(), 355u);
  EXPECT_EQ(
      query(alpha(), "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'messages'"),
      std::vector<std::string>{stored_form(kSpoolTableSql)});
  EXPECT_EQ(query(alpha(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Opening again is harmless and the explicit columns are there.
  exec(alpha(),
       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
       "VALUES ('a', 'b', 1, 0, 0, 1)");
  ASSERT_TRUE(open_spool_at(alpha()).has_value());
  EXPECT_EQ(query(alpha(), "SELECT deferred FROM messages"), std::vector<std::string>{"1"});
}

TEST_F(SpoolTest, OldSpoolGainsTheNewColumns) {
  fs::create_directories(alpha());
  {
    auto db = Database::open(alpha() / "spool.db", true, 5000);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(
        db->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT "
                 "NOT NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds "
                 "INTEGER NOT NULL DEFAULT 0);"
                 "INSERT INTO messages (from_id, body, created_at) VALUES ('old', 'kept', 5)")
            .has_value());
  }
  auto drained = drain_all("alpha");
  ASSERT_TRUE(drained.has_value()) << drained.error().text();
  EXPECT_EQ(*drained, std::vector<std::string>{"__REPLY_TO__:old\nkept"});
}

/// Column `column` of every row of `sql`, read without `open_spool_at` (which would migrate
/// the file first).
std::vector<std::string> raw_query(const fs::path& perch, const std::string& sql, int column = 0) {
  auto db = Database::open(perch / "spool.db", false, 5000);
  EXPECT_TRUE(db.has_value());
  if (!db) return {};
  auto st = db->prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  std::vector<std::string> out;
  while (st && st->step().value_or(false)) out.push_back(st->column_bytes(column));
  return out;
}

// Every row as SQLite stores it, each column quoted: equal texts mean equal bytes and types.
// The spools from before `delivered` and `deferred` existed are read without them.
std::vector<std::string> rows_verbatim(const fs::path& perch, bool all_columns = true) {
  return raw_query(
      perch, std::string("SELECT quote(id) || ',' || quote(from_id) || ',' || "
                         "quote(body) || ',' || quote(created_at) || ',' || "
                         "quote(ttl_seconds)") +
                 (all_columns ? " || ',' || quote(delivered) || ',' || quote(deferred)" : "") +
                 " FROM messages ORDER BY id");
}

std::vector<std::string> index_names(const fs::path& perch) {
  return raw_query(perch,
                   "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                   "'messages' AND sql IS NOT NULL ORDER BY name");
}

const std::vector<std::string> kIndexNames = {"messages_expiring", "messages_waiting",
                                              "messages_waiting_direct"};

// A spool made before the indexes existed (with today's table or the oldest one) gains them
// on its next open, whoever opens it first, and keeps every row byte for byte.
TEST_F(SpoolTest, ASpoolWithoutTheIndexesGainsThemAndKeepsEveryRow) {
  const std::string oldest_table =
      "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, body "
      "TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)";
  const std::string rows =
      "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('', 'plain', 1, 0), "
      "('b\u00e9ta', 'line\nnext \u00e9', 2, 0), ('c', x'6869', 3, 0), ('d', '', 4, "
      "99999999999), ('e', 'text time', '5', 0)";
  const std::vector<std::function<void(const fs::path&)>> first_opens = {
      [](const fs::path& p) { EXPECT_TRUE(open_spool_at(p).has_value()); },
      [](const fs::path& p) { EXPECT_TRUE(peek_all(p).has_value()); },
      [](const fs::path& p) { EXPECT_TRUE(spool_message_at(p, "late", "after").has_value()); },
  };
  for (const bool oldest : {false, true}) {
    for (std::size_t i = 0; i < first_opens.size(); ++i) {
      const fs::path perch = yavery() / fmt::format("old-{}-{}", oldest, i);
      fs::create_directories(perch);
      {
        auto db = Database::open(perch / "spool.db", true, 5000);
        ASSERT_TRUE(db.has_value());
        ASSERT_TRUE(
            db->exec((oldest ? oldest_table : std::string(kSpoolTableSql)).c_str()).has_value());
        ASSERT_TRUE(db->exec(rows.c_str()).has_value());
        if (!oldest) {
          ASSERT_TRUE(db->exec("UPDATE messages SET delivered = 1 WHERE id = 2; UPDATE messages "
                               "SET deferred = 1 WHERE id = 3")
                          .has_value());
        }
      }
      auto before = rows_verbatim(perch, !oldest);
      ASSERT_EQ(before.size(), 5u);
      ASSERT_TRUE(index_names(perch).empty());
      first_opens[i](perch);
      EXPECT_EQ(index_names(perch), kIndexNames) << perch;
      auto after = rows_verbatim(perch);
      if (i == 2) {
        ASSERT_EQ(after.size(), 6u);
        after.pop_back();
      }
      if (oldest) {
        // The added columns hold 0 in every old row; nothing else changed.
        for (auto& row : before) row += ",0,0";
      }
      EXPECT_EQ(after, before) << perch;
      EXPECT_EQ(raw_query(perch, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
  }
}

// The readers of the waiting rows and the purge go through the partial indexes, never
// through the whole table, which holds every message the perch ever had.
TEST_F(SpoolTest, WaitingRowsAndThePurgeAreFoundThroughTheIndexes) {
  ASSERT_TRUE(open_spool_at(alpha()).has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1",
       "messages_expiring"},
      {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC",
       "messages_waiting"},
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1",
       "messages_waiting"},
      {"SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id "
       "ASC",
       "messages_waiting_direct"},
      {"SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
       "AND id > ?1 ORDER BY id ASC LIMIT ?2",
       "messages_waiting_direct"},
      {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
       "ttl_seconds >= ?1)",
       "messages_waiting"},
      {"SELECT deferred FROM messages WHERE delivered = 0 AND id > ?1", "messages_waiting"},
      {"SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 "
       "OR created_at + ttl_seconds >= ?1)",
       "messages_waiting_direct"},
  };
  for (const auto& [sql, index] : cases) {
    std::string plan;
    for (const auto& detail : raw_query(alpha(), std::string("EXPLAIN QUERY PLAN ") + sql, 3)) {
      plan += detail + "; ";
    }
    EXPECT_NE(plan.find(std::string("INDEX ") + index), std::string::npos) << sql << "\n" << plan;
  }
}

// What waits is told apart by kind, and only among rows newer than a given one.
TEST_F(SpoolTest, WaitingRowsAreToldApartByKind) {
  EXPECT_EQ(waiting_existing_at(alpha()), WaitingRows{});
  EXPECT_FALSE(fs::exists(alpha()));
  ASSERT_TRUE(spool_message_deferred_at(alpha(), "", "later").has_value());
  EXPECT_EQ(waiting_existing_at(alpha()), (WaitingRows{false, true}));
  ASSERT_TRUE(spool_message_at(alpha(), "", "now").has_value());
  EXPECT_EQ(waiting_existing_at(alpha()), (WaitingRows{true, true}));
  auto db = open_spool_at(alpha());
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(waiting_after(*db, INT64_MIN), (WaitingRows{true, true}));
  EXPECT_EQ(waiting_after(*db, 1), (WaitingRows{true, false}));
  EXPECT_EQ(waiting_after(*db, 2), WaitingRows{});
  ASSERT_TRUE(drain_all_at(alpha()).has_value());
  EXPECT_EQ(waiting_existing_at(alpha()), WaitingRows{});
  EXPECT_EQ(waiting_after(*db, INT64_MIN), WaitingRows{});
}

TEST_F(SpoolTest, WritesLandInTheIdsPerchWithTheMarker) {
  ASSERT_TRUE(spool_message("alpha", "beta", "hi").has_value());
  EXPECT_TRUE(fs::exists(yavery() / "alpha" / "spool.db"));
  EXPECT_TRUE(has_messages_at(yavery() / "alpha"));

  ASSERT_TRUE(spool_message("alpha-psyche", "", "to psyche").has_value());
  ASSERT_TRUE(spool_message_deferred("alpha-w3", "", "to worker").has_value());
  EXPECT_TRUE(fs::exists(yavery() / "alpha" / "nested" / "alpha-psyche" / "spool.db"));
  EXPECT_TRUE(has_messages_at(yavery() / "alpha" / "nested" / "alpha-psyche"));
  EXPECT_TRUE(fs::exists(yavery() / "alpha" / "nested" / "alpha-w3" / "spool.db"));
  EXPECT_FALSE(fs::exists(yavery() / "alpha-psyche"));
  EXPECT_FALSE(fs::exists(yavery() / "alpha-w3"));

  auto nested = root() / "custom" / "deep" / "perch";
  ASSERT_TRUE(spool_message_at(nested, "beta", "body").has_value());
  EXPECT_TRUE(fs::exists(nested / "spool.db"));
  EXPECT_TRUE(has_messages_at(nested));
  auto rows = peek_all(nested);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].from_id, "beta");
  EXPECT_EQ((*rows)[0].body, "body");
}

TEST_F(SpoolTest, RefusesBadIdsAndTextBeforeTouchingAnything) {
  for (const char* id : {"", "..", "../escape", "a/b", "with space", "-psyche/../../x"}) {
    auto r = spool_message(id, "", "x");
    ASSERT_FALSE(r.has_value()) << id;
    EXPECT_EQ(r.error().kind, SpoolError::Kind::InvalidId) << id;
    EXPECT_FALSE(pending_count(id).has_value());
    EXPECT_FALSE(drain_all(id).has_value());
  }
  EXPECT_FALSE(fs::exists(root() / "escape"));
  EXPECT_FALSE(fs::exists(home() / "escape"));

  auto r = spool_message("alpha", "", "bad \xC3\x28 bytes");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, SpoolError::Kind::InvalidText);
  EXPECT_FALSE(has_messages_at(alpha()));
}

TEST_F(SpoolTest, PeekMarkAndCount) {
  ASSERT_TRUE(spool_message("alpha", "beta", "first").has_value());
  ASSERT_TRUE(spool_message("alpha", "gamma", "second").has_value());
  ASSERT_TRUE(spool_message("alpha", "delta", "third").has_value());
  auto rows = peek_all(alpha());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].body, "first");
  EXPECT_LT((*rows)[0].id, (*rows)[1].id);
  EXPECT_EQ(peek_all(alpha()), rows);
  EXPECT_EQ(pending_count("alpha"), 3);

  ASSERT_TRUE(mark_delivered("alpha", {(*rows)[0].id, 9999}).has_value());
  auto after = peek_all(alpha());
  ASSERT_EQ(after->size(), 2u);
  EXPECT_EQ((*after)[0].from_id, "gamma");
  EXPECT_EQ(pending_count("alpha"), 2);

  ASSERT_TRUE(mark_delivered("never-seen", {}).has_value());
  EXPECT_FALSE(fs::exists(yavery() / "never-seen"));
  // Counting an id that has no perch creates an empty one, as the old counters did.
  EXPECT_EQ(pending_count("fresh"), 0);
  EXPECT_TRUE(fs::exists(yavery() / "fresh" / "spool.db"));
}

TEST_F(SpoolTest, APeekedRowIsHandedOutOnceAndOnlyOnceHandedOn) {
  ASSERT_TRUE(spool_message("alpha", "beta", "answer").has_value());
  auto rows = peek_all(alpha());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const std::int64_t id = (*rows)[0].id;
  int handed_on = 0;
  auto succeed = [&] { return ++handed_on > 0; };
  // A reader that cannot hand it on (its output failed) leaves it for the next one.
  EXPECT_EQ(hand_out_row_at(alpha(), id, [&] { return !(++handed_on > 0); }),
            RowHandOut::NotHandedOn);
  EXPECT_EQ(pending_count("alpha"), 1);
  // The next reader has it, and a second one (or a drain) finds it taken.
  EXPECT_EQ(hand_out_row_at(alpha(), id, succeed), RowHandOut::Done);
  EXPECT_EQ(hand_out_row_at(alpha(), id, succeed), RowHandOut::Taken);
  EXPECT_EQ(handed_on, 2);
  EXPECT_TRUE(drain_all("alpha")->empty());

  ASSERT_TRUE(spool_message("alpha", "beta", "drained first").has_value());
  auto later = peek_all(alpha());
  ASSERT_EQ(later->size(), 1u);
  ASSERT_EQ(drain_all("alpha")->size(), 1u);
  EXPECT_EQ(hand_out_row_at(alpha(), (*later)[0].id, succeed), RowHandOut::Taken);
  EXPECT_EQ(handed_on, 2);
}

TEST_F(SpoolTest, DrainsTakeTheirRowsOnceInIdOrder) {
  ASSERT_TRUE(spool_message_deferred("alpha", "d", "deferred one").has_value());
  ASSERT_TRUE(spool_message("alpha", "beta", "normal").has_value());
  ASSERT_TRUE(spool_message_deferred("alpha", "", "deferred two").has_value());
  EXPECT_EQ(pending_count("alpha"), 3);
  EXPECT_EQ(pending_count_non_deferred("alpha"), 1);

  auto normal = drain_non_deferred("alpha");
  ASSERT_TRUE(normal.has_value());
  ASSERT_EQ(*normal, std::vector<std::string>{"__REPLY_TO__:beta\nnormal"});
  EXPECT_EQ((*normal)[0].size(), 24u);
  EXPECT_EQ(drain_non_deferred("alpha"), std::vector<std::string>{});
  EXPECT_EQ(drain_non_deferred_with_metadata("alpha"), std::vector<SpoolMessage>{});

  auto first = drain_one("alpha");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "__REPLY_TO__:d\ndeferred one");
  EXPECT_EQ(query(alpha(), "SELECT delivered FROM messages ORDER BY id"),
            (std::vector<std::string>{"1", "1", "0"}));

  EXPECT_EQ(drain_all("alpha"), std::vector<std::string>{"deferred two"});
  EXPECT_EQ(drain_all("alpha"), std::vector<std::string>{});
  EXPECT_EQ(drain_one("alpha").value(), std::nullopt);
  // Delivered rows stay in the table.
  EXPECT_EQ(query(alpha(), "SELECT COUNT(*) FROM messages"), std::vector<std::string>{"3"});
}

TEST_F(SpoolTest, MetadataDrainKeepsSenderBodyAndTime) {
  platform::FakeWallClock clock(std::chrono::system_clock::time_point(1'700'000'123s));
  ASSERT_TRUE(spool_message("alpha", "beta", "normal").has_value());
  ASSERT_TRUE(spool_message_deferred("alpha", "gamma", "later").has_value());
  auto got = drain_non_deferred_with_metadata("alpha");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<SpoolMessage>{{"beta", "normal", 1'700'000'123}}));
  EXPECT_EQ(pending_count("alpha"), 1);
}

TEST_F(SpoolTest, ExpiredRowsArePurgedAndNotCounted) {
  platform::FakeWallClock clock(std::chrono::system_clock::time_point(1'000'000s));
  ASSERT_TRUE(open_spool_at(alpha()).has_value());
  exec(alpha(),
       "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES "
       "('', 'expired', 999989, 10), ('', 'edge', 999990, 10), ('', 'forever', 1, 0)");
  EXPECT_EQ(pending_count("alpha"), 2);
  auto rows = peek_all(alpha());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].body, "edge");
  EXPECT_EQ(query(alpha(), "SELECT body FROM messages ORDER BY id"),
            (std::vector<std::string>{"edge", "forever"}));
}

TEST_F(SpoolTest, FailedDrainHandsOutNothingAndMarksNothing) {
  for (const char* body : {"one", "two", "three"}) {
    ASSERT_TRUE(spool_message("alpha", "", body).has_value());
  }
  exec(alpha(),
       "CREATE TRIGGER refuse_two BEFORE UPDATE ON messages WHEN NEW.body = 'two' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto drained = drain_all("alpha");
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().kind, SpoolError::Kind::Sqlite);
  EXPECT_EQ(query(alpha(), "SELECT COUNT(*) FROM messages WHERE delivered = 1"),
            std::vector<std::string>{"0"});
  EXPECT_FALSE(mark_delivered("alpha", {1, 2}).has_value());
  EXPECT_EQ(pending_count("alpha"), 3);

  exec(alpha(), "DROP TRIGGER refuse_two");
  EXPECT_EQ(drain_all("alpha"), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(SpoolTest, ExistingOnlyCountCreatesNothing) {
  auto perch = yavery() / "ghost";
  EXPECT_EQ(pending_count_existing_at(perch), 0);
  EXPECT_FALSE(fs::exists(perch));
  fs::create_directories(perch);
  EXPECT_EQ(pending_count_existing_at(perch), 0);
  EXPECT_FALSE(fs::exists(perch / "spool.db"));

  ASSERT_TRUE(spool_message_at(perch, "", "x").has_value());
  ASSERT_TRUE(spool_message_deferred_at(perch, "", "y").has_value());
  EXPECT_EQ(pending_count_existing_at(perch), 2);
}

// A ring's looks at its own spool create nothing: the last row id before its question, and
// its target's waiting rows, deferred ones too. A row stored later has a greater id, also
// once the last row is gone.
TEST_F(SpoolTest, ARingsLooksAtItsSpoolCreateNothing) {
  const auto perch = yavery() / "ghost";
  EXPECT_EQ(last_row_id_existing_at(perch), 0);
  EXPECT_EQ(peek_from_existing_at(perch, "bob"), std::vector<SpoolRow>{});
  EXPECT_FALSE(fs::exists(perch));

  ASSERT_TRUE(spool_message_at(perch, "bob", "one").has_value());
  ASSERT_TRUE(spool_message_at(perch, "carol", "two").has_value());
  ASSERT_TRUE(spool_message_deferred_at(perch, "bob", "three").has_value());
  const auto last = last_row_id_existing_at(perch);
  ASSERT_TRUE(last.has_value());
  const auto bobs = peek_from_existing_at(perch, "bob");
  ASSERT_TRUE(bobs.has_value());
  ASSERT_EQ(bobs->size(), 2u);
  EXPECT_EQ((*bobs)[0].body, "one");
  EXPECT_EQ((*bobs)[1].body, "three");
  EXPECT_EQ((*bobs)[1].id, *last);

  ASSERT_TRUE(mark_delivered_at(perch, {(*bobs)[0].id}).has_value());
  auto db = open_spool_at(perch);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(fmt::format("DELETE FROM messages WHERE id = {}", *last).c_str()));
  ASSERT_TRUE(spool_message_at(perch, "bob", "four").has_value());
  const auto later = peek_from_existing_at(perch, "bob");
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].body, "four");
  EXPECT_GT((*later)[0].id, *last);
}

TEST_F(SpoolTest, FailedOpenIsReported) {
  spit(yavery() / "blocked", "a file where the perch directory should be");
  auto r = spool_message("blocked", "", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text().empty());
  auto nested = spool_message_at(yavery() / "blocked" / "deeper", "", "x");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().kind, SpoolError::Kind::Io);
}

/// Hands out every non-deferred row through a `SpoolDrain`, marking each after taking it.
tl::expected<std::vector<std::string>, SpoolError> drain_and_mark(const std::string& id) {
  auto drain = SpoolDrain::open(yav::home::yavery_dir() / id, false, std::chrono::seconds(10));
  if (!drain) return tl::unexpected(drain.error());
  std::vector<std::string> out;
  for (;;) {
    auto batch = drain->next_batch();
    if (!batch) return tl::unexpected(batch.error());
    if (batch->empty()) return out;
    for (const auto& row : *batch) {
      out.push_back(row.body);
      if (auto r = drain->mark(row.id); !r) return tl::unexpected(r.error());
    }
  }
}

// Rows yav never writes: one with an id below zero is still a message and is handed out in
// its turn; one larger than any message could be is passed over without being copied, like
// a row that is not text, and stays where it is.
TEST_F(SpoolTest, HandMadeRowsAreHandedOutOrPassedOverInTheirTurn) {
  ASSERT_TRUE(spool_message("alpha", "", "first").has_value());
  exec(alpha(), fmt::format("INSERT INTO messages (from_id, body, created_at) VALUES ('', "
                            "printf('%.*c', {}, 'x'), 1)",
                            kMaxFramePayload + 1));
  exec(alpha(), "INSERT INTO messages (id, from_id, body, created_at) VALUES (-5, '', 'below', 1)");
  exec(alpha(), "INSERT INTO messages (from_id, body, created_at) VALUES ('', X'6869', 1)");
  ASSERT_TRUE(spool_message("alpha", "", "last").has_value());

  auto peeked = peek_all(alpha());
  ASSERT_TRUE(peeked.has_value());
  std::vector<std::string> bodies;
  for (const auto& row : *peeked) bodies.push_back(row.body);
  const std::vector<std::string> readable{"below", "first", "last"};
  EXPECT_EQ(bodies, readable);
  EXPECT_EQ(drain_and_mark("alpha"), readable);
  EXPECT_EQ(pending_count("alpha"), 2);
}

TEST_F(SpoolTest, DrainHandsOutBoundedBatchesAndOnlyMarkedRowsAreGone) {
  const std::string big(SpoolDrain::kBatchBytes / 3, 'b');
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool_message("alpha", "", fmt::format("{}{}", i, big)));
  ASSERT_TRUE(spool_message_deferred("alpha", "", "deferred"));
  {
    auto drain = SpoolDrain::open(alpha(), false, std::chrono::seconds(1));
    ASSERT_TRUE(drain.has_value());
    auto first = drain->next_batch();
    ASSERT_TRUE(first.has_value());
    // Bounded by bytes: the batch ends once it holds the byte limit.
    ASSERT_EQ(first->size(), 3u);
    ASSERT_TRUE(drain->mark(first->at(0).id).has_value());
    auto second = drain->next_batch();
    ASSERT_EQ(second->size(), 2u);
    EXPECT_EQ(second->at(0).body.front(), '3');
    EXPECT_TRUE(drain->next_batch()->empty());
    // While this drain lives, no other drain hands out its rows.
    auto other = SpoolDrain::open(alpha(), false, std::chrono::milliseconds(50));
    ASSERT_FALSE(other.has_value());
  }
  // The drain ended with one row marked: the rest, and the deferred row, are still there.
  EXPECT_EQ(pending_count("alpha"), 5);
}

using Drain = std::function<tl::expected<std::vector<std::string>, SpoolError>()>;
// The ways of draining a spool that run at once.
const std::vector<Drain>& drains() {
  static const std::vector<Drain> all = {
      [] { return drain_all("target"); },
      [] { return drain_non_deferred("target"); },
      [] {
        return drain_one("target").map([](std::optional<std::string> one) {
          return one ? std::vector<std::string>{*one} : std::vector<std::string>{};
        });
      },
      [] {
        return drain_non_deferred_with_metadata("target").map([](std::vector<SpoolMessage> rows) {
          std::vector<std::string> texts;
          for (auto& r : rows) texts.push_back(r.body);
          return texts;
        });
      },
      [] { return drain_all("target"); },
      // Two drains that mark each row only after handing it on.
      [] { return drain_and_mark("target"); },
      [] { return drain_and_mark("target"); },
  };
  return all;
}

// Drains the spool of perch "target" in the way numbered first until it finds it empty after
// the file named second has appeared, then writes the numbers of the messages it took, one a
// line, to the file named third.
const testing::HelperRegistration kDrainer("drainer", [](const testing::HelperArgs& args) {
  const Drain& drain = drains().at(std::stoul(args.at(0)));
  const fs::path done_flag = platform::path_from_utf8(args.at(1));
  std::string taken;
  for (;;) {
    // The flag is read before the drain: an empty drain after it means nothing is left for
    // this drain's kind of row.
    bool writers_done = fs::exists(done_flag);
    auto got = drain();
    // Another drain held the spool for all of this one's wait: it is tried again, as the
    // hook and the listener do.
    if (!got && got.error().code == ETIMEDOUT) continue;
    if (!got) {
      std::fprintf(stderr, "drain failed: %s\n", got.error().text().c_str());
      return 2;
    }
    for (const auto& text : *got) taken += text.substr(text.find('#') + 1) + "\n";
    if (writers_done && got->empty()) break;
  }
  spit(platform::path_from_utf8(args.at(2)), taken);
  return 0;
});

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

constexpr int kWriters = 6;
constexpr int kPerWriter = 50;

// Spools the messages of the writer numbered first to perch "target", every fourth deferred.
const testing::HelperRegistration kWriter("writer", [](const testing::HelperArgs& args) {
  const int w = std::stoi(args.at(0));
  for (int i = 0; i < kPerWriter; ++i) {
    auto body = fmt::format("msg #{}", w * kPerWriter + i);
    auto r = i % 4 == 0 ? spool_message_deferred("target", "w", body)
                        : spool_message("target", "", body);
    if (!r) {
      std::fprintf(stderr, "spool write failed: %s\n", r.error().text().c_str());
      return 3;
    }
  }
  return 0;
});

// Many writer and drainer processes on one spool: every numbered message is handed out
// exactly once, whichever drain takes it.
TEST_F(SpoolTest, ConcurrentWritersAndDrainersHandOutEachMessageOnce) {
  const auto done_flag = root() / "writers-done";
  auto out_file = [&](int d) { return root() / fmt::format("drainer-{}.txt", d); };
  std::vector<std::unique_ptr<HelperProcess>> drainers;
  for (std::size_t d = 0; d < drains().size(); ++d) {
    drainers.push_back(std::make_unique<HelperProcess>(
        "drainer", testing::HelperArgs{std::to_string(d), platform::utf8_of(done_flag),
                                       platform::utf8_of(out_file(static_cast<int>(d)))}));
  }
  std::vector<std::unique_ptr<HelperProcess>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(
        std::make_unique<HelperProcess>("writer", testing::HelperArgs{std::to_string(w)}));
  }
  for (auto& w : writers) ASSERT_EQ(w->wait(), 0);
  spit(done_flag, "");
  for (auto& d : drainers) ASSERT_EQ(d->wait(), 0);

  std::map<int, int> seen;
  for (std::size_t d = 0; d < drains().size(); ++d) {
    std::istringstream in(slurp(out_file(static_cast<int>(d))));
    for (std::string line; std::getline(in, line);) ++seen[std::stoi(line)];
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (const auto& [number, count] : seen) EXPECT_EQ(count, 1) << "message " << number;
  EXPECT_EQ(pending_count("target"), 0);
}

}  // namespace
}  // namespace yav::transport
