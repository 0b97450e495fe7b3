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
#include "transport/support/spool_fixture.h"
#include "transport/support/transport_fixture.h"
#include "transport/wire_frame.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::exec;
using testing::HelperProcess;
using testing::HomeTest;
using testing::query;
using testing::slurp;
using testing::spit;
using testing::SpoolTest;
namespace fs = std::filesystem;

/// SQLite keeps a CREATE TABLE text as given, less its "IF NOT EXISTS ".
std::string stored_form(std::string_view ddl) {
  std::string text(ddl);
  text.erase(text.find("IF NOT EXISTS "), 14);
  return text;
}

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
