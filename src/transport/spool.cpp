/*
 * Stores messages in a per-perch SQLite spool and hands each one out to a reader. Writers insert a
 * row through insert_message and then set the perch's markers. Readers take one of three routes.
 * They can peek without marking anything. They can drain in one immediate transaction under the
 * directory drain lock (take_rows, drain_one_at). Or they can hold a SpoolDrain, which keeps that
 * lock for its whole life and marks rows one by one after printing them. Most operations open
 * their own connection through open_spool_at, which creates the directory, table, late columns and
 * missing indexes. Delivery only sets a flag; rows are deleted only by the purge, and only once a
 * positive ttl has run out.
 */
#include "transport/spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/stop.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "transport/inbox.h"
#include "transport/perch_dir.h"
#include "transport/spool_internal.h"
#include "transport/wire_frame.h"

namespace fs = std::filesystem;

namespace yav::transport {

using spool_internal::check_row_text;
using spool_internal::now_seconds;
using spool_internal::release_gone_holders;
using spool_internal::sqlite_error;
using spool_internal::sqlite_failure;

// A ttl_seconds of 0 means the row has no lifetime: the purge and the counts treat only a positive
// ttl as a limit. delivered and deferred are 0/1 flags that the statements below test.
const std::string_view kSpoolTableSql =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0\n"
    "        )";

// Delivered rows stay in the table for good, so a spool that has carried many messages is
// large while what waits in it is small. Every read of the waiting rows, and the purge of
// the rows with a lifetime, goes through one of these partial indexes and never reads the
// delivered rows: `messages_waiting` for the readers of every waiting row,
// `messages_waiting_direct` for those that leave deferred rows to the hooks (a spool full
// of deferred rows costs them nothing), `messages_expiring` for the purge (empty while every
// row lives for ever, as every row this program writes does).
const std::array<std::string_view, 3> kSpoolIndexSql = {
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages (id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_waiting_direct ON messages (id) WHERE delivered = 0 "
    "AND deferred = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages (created_at + ttl_seconds) WHERE "
    "ttl_seconds > 0",
};

namespace spool_internal {

// Keeps the database's result code and message, so that text() can show both next to Kind::Sqlite.
SpoolError sqlite_error(const DbError& e) {
  return SpoolError{SpoolError::Kind::Sqlite, e.code, e.message};
}

tl::unexpected<SpoolError> sqlite_failure(const DbError& e) {
  return tl::unexpected(sqlite_error(e));
}

// A clock reading before 1970 goes to base::stop instead of being returned, so no negative
// creation time is stored or compared.
std::int64_t now_seconds() {
  auto now = platform::unix_now();
  if (now < 0) base::stop("System clock before UNIX epoch", "wall clock reads before 1970");
  return now;
}

// Runs before any connection is opened, so a message that is not UTF-8 yields InvalidText and
// leaves both the directory and the file untouched.
tl::expected<void, SpoolError> check_row_text(std::string_view from_id, std::string_view body) {
  if (base::is_valid_utf8(body) && base::is_valid_utf8(from_id)) return {};
  return tl::unexpected(SpoolError{SpoolError::Kind::InvalidText, 0, "message is not valid UTF-8"});
}

}  // namespace spool_internal

namespace {

// ?4 is the ttl. The two inserts differ only in the deferred flag they write.
constexpr std::string_view kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";
constexpr std::string_view kInsertDeferredSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 1)";
// Example: with created_at 100 and ttl 30, the row survives a purge at 130 (130 < 130 is false)
// and is deleted at 131.
constexpr std::string_view kPurgeSql =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
// Deferred rows are included and created_at is selected, because peek_all returns full SpoolRows.
constexpr std::string_view kPeekSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kDrainOneSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC LIMIT 1";
constexpr std::string_view kDrainAllSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kDrainNonDeferredSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
constexpr std::string_view kDrainMetadataSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
    "ORDER BY id ASC";
// Keyset paging: ?1 is the highest id already seen and ?2 the row limit, so each batch resumes
// right after the last one without an offset.
constexpr std::string_view kBatchSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kBatchWithDeferredSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 ORDER BY "
    "id ASC LIMIT ?2";
// Marks exactly one row. It is reused for every id in mark_rows.
constexpr std::string_view kMarkSql = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// Rewrites delivered with its own value, so the row's content stays as it is while the statement
// still writes to the row.
constexpr std::string_view kTryMarkSql = "UPDATE messages SET delivered = delivered WHERE id = ?1";
// How long a drain waits for another drain of the same spool.
constexpr std::chrono::milliseconds kDrainLockWait{5000};
// Changes nothing, but finds the row only while it waits, and fails where its mark would.
constexpr std::string_view kStillWaitingSql =
    "UPDATE messages SET delivered = delivered WHERE id = ?1 AND delivered = 0";
// ?1 is now. A row whose deadline equals now still counts here, just as the purge keeps it.
constexpr std::string_view kCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
// Both answers come back as one row: column 0 tells whether direct rows wait, column 1 whether
// deferred rows wait.
constexpr std::string_view kWaitingSql =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND deferred = 0), EXISTS (SELECT "
    "1 FROM messages WHERE delivered = 0 AND deferred <> 0)";
// Only the deferred flag of each waiting row above ?1 is read; waiting_after stops stepping once
// it has seen both kinds.
constexpr std::string_view kWaitingAfterSql =
    "SELECT deferred FROM messages WHERE delivered = 0 AND id > ?1";
constexpr std::string_view kCountNonDeferredSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";

// Turns an agent id into its perch directory. A rejected id becomes InvalidId with the lookup's
// own message, before any file is touched.
tl::expected<fs::path, SpoolError> perch_of(std::string_view id) {
  auto dir = perch_dir_for(id);
  if (!dir)
    return tl::unexpected(SpoolError{SpoolError::Kind::InvalidId, 0, dir.error().message()});
  return std::move(*dir);
}

/// A selected row; `created_at` only when the select has that column.
struct RawRow {
  std::int64_t id = 0;
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
};

/// Reads the current row; none when a column does not read as its kind, or the row is more
/// than a message can be (no frame could carry it, and copying it on would only cost memory).
std::optional<RawRow> read_row(const Statement& st, bool with_created) {
  auto id = st.column_integer(0);
  auto from = st.column_text(1, kMaxFramePayload);
  auto body = st.column_text(2, kMaxFramePayload);
  // The caller decides what a failed row means: read_rows and next_batch skip it, while
  // drain_one_at fails the whole call.
  if (!id || !from || !body || !base::is_valid_utf8(*body)) return std::nullopt;
  RawRow row{*id, std::move(*from), std::move(*body), 0};
  // Column 3 is read only when the select has it; otherwise created_at stays 0.
  if (with_created) {
    auto created = st.column_integer(3);
    if (!created) return std::nullopt;
    row.created_at = *created;
  }
  return row;
}

/// Every readable row of `st`. A failure while stepping ends the list; what was read counts.
std::vector<RawRow> read_rows(Statement& st, bool with_created) {
  std::vector<RawRow> rows;
  for (;;) {
    auto more = st.step();
    // Both a stepping error and the end of the rows stop the loop. Unreadable rows are left out of
    // the result, so take_rows never marks them.
    if (!more || !*more) break;
    if (auto row = read_row(st, with_created)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Reads the clock at call time, so each purge deletes against the moment it runs.
tl::expected<void, DbError> run_purge(Database& db) {
  auto st = db.prepare(kPurgeSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_int64(1, now_seconds()); !r) return r;
  return st->run();
}

// One prepared statement serves every id, reset before each rebind. It returns at the first
// failure, so when the caller holds an ImmediateTransaction, that caller's commit is never
// reached.
tl::expected<void, DbError> mark_rows(Database& db, const std::vector<std::int64_t>& ids) {
  auto st = db.prepare(kMarkSql);
  if (!st) return tl::unexpected(st.error());
  for (auto id : ids) {
    st->reset();
    if (auto r = st->bind_int64(1, id); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

/// Selects with `sql` and marks what it selected, in one immediate transaction: the rows
/// come back only once the marks are committed.
tl::expected<std::vector<RawRow>, SpoolError> take_rows(const fs::path& perch, std::string_view sql,
                                                        bool with_created) {
  // The order is open, lock, begin, purge, select, mark, commit. The drain lock comes first
  // because SpoolDrain and hand_out_row_at print rows before marking them without holding a
  // transaction. Only the lock keeps this drain from taking a row they have printed but not yet
  // marked.
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto lock = lock_spool_drain(perch, kDrainLockWait);
  if (!lock) return tl::unexpected(lock.error());
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
  // Expired rows are deleted inside the same transaction, so the select cannot hand any of them
  // out.
  if (auto r = run_purge(*db); !r) return sqlite_failure(r.error());
  std::vector<RawRow> rows;
  {
    auto st = db->prepare(sql);
    if (!st) return sqlite_failure(st.error());
    rows = read_rows(*st, with_created);
  }
  std::vector<std::int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.id);
  if (auto r = mark_rows(*db, ids); !r) return sqlite_failure(r.error());
  if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
  // Rows are returned only after the commit has succeeded. If the commit fails, the caller
  // receives the error and no rows.
  return rows;
}

tl::expected<void, SpoolError> insert_message(const fs::path& perch, std::string_view sql,
                                              std::string_view from_id, std::string_view body) {
  if (auto ok = check_row_text(from_id, body); !ok) return ok;
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto st = db->prepare(sql);
  if (!st) return sqlite_failure(st.error());
  if (auto r = st->bind_text(1, from_id); !r) return sqlite_failure(r.error());
  if (auto r = st->bind_text(2, body); !r) return sqlite_failure(r.error());
  if (auto r = st->bind_int64(3, now_seconds()); !r) return sqlite_failure(r.error());
  // ttl 0 gives every row written here no lifetime, so no purge ever deletes it.
  if (auto r = st->bind_int64(4, 0); !r) return sqlite_failure(r.error());
  if (auto r = st->run(); !r) return sqlite_failure(r.error());
  // Only after the insert has committed, so a reader woken by the marker finds the row.
  set_has_messages_at(perch);
  return {};
}

// Spools from before the indexes existed gain them. One look at the index list tells which
// are there, at a fraction of what their statements cost to parse on every open. A failure
// (a file another program holds locked past the busy time-out, say) leaves the spool usable,
// only slower.
void add_missing_indexes(Database& db) {
  // present[i] turns true once the index list names the index that kSpoolIndexSql[i] creates.
  std::array<bool, kSpoolIndexSql.size()> present{};
  if (auto st = db.prepare("PRAGMA index_list(messages)")) {
    while (st->step().value_or(false)) {
      const std::string name = st->column_bytes(1);
      for (std::size_t i = 0; i < kSpoolIndexSql.size(); ++i) {
        // Matches the name as " <name> ON " inside each statement. " messages_waiting ON " does
        // not occur in the messages_waiting_direct statement, where the name goes on with
        // "_direct", so each listed name flags only its own entry.
        if (kSpoolIndexSql[i].find(" " + name + " ON ") != std::string_view::npos) {
          present[i] = true;
        }
      }
    }
  }
  for (std::size_t i = 0; i < kSpoolIndexSql.size(); ++i) {
    // A failed create is ignored. The index is still missing on the next open, so that open tries
    // again.
    if (!present[i]) (void)db.exec(std::string(kSpoolIndexSql[i]).c_str());
  }
}

// ?1 is bound to now for the expiry test. An absent or non-integer count becomes Kind::Sqlite with
// SQLITE_MISMATCH.
tl::expected<std::int64_t, SpoolError> count_with(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return sqlite_failure(st.error());
  if (auto r = st->bind_int64(1, now_seconds()); !r) return sqlite_failure(r.error());
  auto row = st->step();
  if (!row) return sqlite_failure(row.error());
  auto n = *row ? st->column_integer(0) : std::nullopt;
  if (!n) return tl::unexpected(SpoolError{SpoolError::Kind::Sqlite, SQLITE_MISMATCH, "no count"});
  return *n;
}

std::vector<std::string> texts_of(const std::vector<RawRow>& rows) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  // Example: sender "a1" and body "hi" give "__REPLY_TO__:a1\nhi"; an empty sender gives "hi".
  for (const auto& row : rows) out.push_back(drained_text(row.from_id, row.body));
  return out;
}

}  // namespace

tl::expected<platform::PathLock, SpoolError> lock_spool_drain(const fs::path& perch,
                                                              std::chrono::milliseconds wait) {
  // The lock is taken on the perch directory itself and waits at most `wait`. The errno goes into
  // `code`. Only ETIMEDOUT gets the message about another drain; any other errno gets its generic
  // system text.
  auto lock = platform::lock_path(perch, platform::LockTarget::Directory, wait);
  if (!lock) {
    return tl::unexpected(SpoolError{SpoolError::Kind::Io, lock.error(),
                                     lock.error() == ETIMEDOUT
                                         ? "another drain holds the spool"
                                         : std::generic_category().message(lock.error())});
  }
  return std::move(*lock);
}

std::string SpoolError::text() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("spool: cannot create the perch directory: {}", message);
    case Kind::Sqlite:
      return fmt::format("spool database error: {} (sqlite code {})", message, code);
    case Kind::InvalidId:
    case Kind::InvalidText:
      return fmt::format("spool: {}", message);
  }
  // Reached only for a kind value that matches no enumerator above.
  return message;
}

std::string drained_text(std::string_view from_id, std::string_view body) {
  // An empty sender means no reply line, so the text is the body exactly as stored.
  if (from_id.empty()) return std::string(body);
  return fmt::format("__REPLY_TO__:{}\n{}", from_id, body);
}

tl::expected<Database, SpoolError> open_spool_at(const fs::path& perch) {
  std::error_code ec;
  // The error_code overloads do not throw. A failed directory test just leads to the create, and
  // only the create's error is reported as Io.
  if (!fs::is_directory(perch, ec)) {
    fs::create_directories(perch, ec);
    if (ec) return tl::unexpected(SpoolError{SpoolError::Kind::Io, ec.value(), ec.message()});
  }
  // create=true makes the file when it is missing. Every caller of open_spool_at therefore creates
  // a spool.
  auto db = open_wal_database(perch / "spool.db", /*create=*/true);
  if (!db) return sqlite_failure(db.error());
  // Every open runs the schema statements; on a current spool they change nothing and cost
  // little once the connection's first statement has read the schema.
  if (auto r = db->exec(std::string(kSpoolTableSql).c_str()); !r) return sqlite_failure(r.error());
  // Spools from before these columns existed gain them; on a current spool both fail.
  (void)db->exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
  (void)db->exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
  add_missing_indexes(*db);
  release_gone_holders(*db, perch);
  return std::move(*db);
}

tl::expected<void, SpoolError> spool_message_at(const fs::path& perch, std::string_view from_id,
                                                std::string_view body) {
  // Writes a row that is not deferred; the listener and every drain take it.
  return insert_message(perch, kInsertSql, from_id, body);
}

tl::expected<void, SpoolError> spool_message(std::string_view id, std::string_view from_id,
                                             std::string_view body) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return spool_message_at(*perch, from_id, body);
}

tl::expected<void, SpoolError> spool_message_deferred_at(const fs::path& perch,
                                                         std::string_view from_id,
                                                         std::string_view body) {
  // The deferred marker is set only when the insert succeeded, after insert_message has already
  // set the has-messages marker.
  auto r = insert_message(perch, kInsertDeferredSql, from_id, body);
  if (r) set_has_deferred_at(perch);
  return r;
}

tl::expected<void, SpoolError> spool_message_deferred(std::string_view id, std::string_view from_id,
                                                      std::string_view body) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return spool_message_deferred_at(*perch, from_id, body);
}

tl::expected<std::int64_t, SpoolError> purge_expired(Database& db) {
  if (auto r = run_purge(db); !r) return sqlite_failure(r.error());
  // sqlite3_changes64 reports the rows changed by the connection's latest statement, here the
  // purge's DELETE.
  return static_cast<std::int64_t>(sqlite3_changes64(db.handle()));
}

tl::expected<std::vector<SpoolRow>, SpoolError> peek_all(const fs::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  // Peeking deletes expired rows first, so it never shows them, though it marks nothing.
  if (auto r = purge_expired(*db); !r) return tl::unexpected(r.error());
  auto st = db->prepare(kPeekSql);
  if (!st) return sqlite_failure(st.error());
  std::vector<SpoolRow> out;
  for (auto& row : read_rows(*st, true)) {
    out.push_back(SpoolRow{row.id, std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

// Follows the same lock, transaction and purge order as take_rows, for one row. With no waiting
// row it returns an empty optional and never reaches the commit. An unreadable oldest row fails
// the call with SQLITE_MISMATCH, marking nothing.
tl::expected<std::optional<std::string>, SpoolError> drain_one_at(const fs::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto lock = lock_spool_drain(perch, kDrainLockWait);
  if (!lock) return tl::unexpected(lock.error());
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
  if (auto r = run_purge(*db); !r) return sqlite_failure(r.error());
  RawRow row;
  {
    auto st = db->prepare(kDrainOneSql);
    if (!st) return sqlite_failure(st.error());
    auto more = st->step();
    if (!more) return sqlite_failure(more.error());
    if (!*more) return std::optional<std::string>{};
    auto read = read_row(*st, false);
    if (!read) {
      return tl::unexpected(
          SpoolError{SpoolError::Kind::Sqlite, SQLITE_MISMATCH, "spool row cannot be read"});
    }
    row = std::move(*read);
  }
  if (auto r = mark_rows(*db, {row.id}); !r) return sqlite_failure(r.error());
  if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
  return std::optional<std::string>(drained_text(row.from_id, row.body));
}

tl::expected<std::optional<std::string>, SpoolError> drain_one(std::string_view id) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return drain_one_at(*perch);
}

tl::expected<std::vector<std::string>, SpoolError> drain_all_at(const fs::path& perch) {
  // map applies texts_of only when take_rows succeeded; an error passes through unchanged.
  return take_rows(perch, kDrainAllSql, false).map(texts_of);
}

tl::expected<std::vector<std::string>, SpoolError> drain_all(std::string_view id) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return drain_all_at(*perch);
}

tl::expected<std::vector<std::string>, SpoolError> drain_non_deferred_at(const fs::path& perch) {
  return take_rows(perch, kDrainNonDeferredSql, false).map(texts_of);
}

tl::expected<std::vector<std::string>, SpoolError> drain_non_deferred(std::string_view id) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return drain_non_deferred_at(*perch);
}

tl::expected<std::vector<SpoolMessage>, SpoolError> drain_non_deferred_with_metadata_at(
    const fs::path& perch) {
  // The rows are moved into SpoolMessages, dropping the id; created_at is there because this
  // select has column 3.
  return take_rows(perch, kDrainMetadataSql, true).map([](std::vector<RawRow> rows) {
    std::vector<SpoolMessage> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
      out.push_back(SpoolMessage{std::move(row.from_id), std::move(row.body), row.created_at});
    }
    return out;
  });
}

tl::expected<std::vector<SpoolMessage>, SpoolError> drain_non_deferred_with_metadata(
    std::string_view id) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return drain_non_deferred_with_metadata_at(*perch);
}

tl::expected<void, SpoolError> mark_delivered_at(const fs::path& perch,
                                                 const std::vector<std::int64_t>& row_ids) {
  // An empty list returns before the open, so nothing is created and no lock is taken.
  if (row_ids.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  // One transaction around all the marks makes them all-or-none. The drain lock is not taken,
  // because nothing is handed out here.
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
  if (auto r = mark_rows(*db, row_ids); !r) return sqlite_failure(r.error());
  if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
  return {};
}

tl::expected<RowHandOut, SpoolError> hand_out_row_at(const fs::path& perch, std::int64_t row_id,
                                                     const std::function<bool()>& hand_on) {
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  // A drain may be printing this row right now, marking it only afterwards.
  auto lock = lock_spool_drain(perch, kDrainLockWait);
  if (!lock) return tl::unexpected(lock.error());
  {
    // Runs in autocommit, outside any transaction, while the drain lock is held.
    auto st = db->prepare(kStillWaitingSql);
    if (!st) return sqlite_failure(st.error());
    if (auto r = st->bind_int64(1, row_id); !r) return sqlite_failure(r.error());
    if (auto r = st->run(); !r) return sqlite_failure(r.error());
    // Zero changed rows means the row is already delivered or no longer exists, so hand_on is
    // never called.
    if (sqlite3_changes(db->handle()) == 0) return RowHandOut::Taken;
  }
  // A false from hand_on leaves the row undelivered and does not write the mark.
  if (!hand_on()) return RowHandOut::NotHandedOn;
  if (auto r = mark_rows(*db, {row_id}); !r) return sqlite_failure(r.error());
  return RowHandOut::Done;
}

tl::expected<SpoolDrain, SpoolError> SpoolDrain::open(const fs::path& perch, bool with_deferred,
                                                      std::chrono::milliseconds lock_wait) {
  // The lock taken here moves into the SpoolDrain and is held until that object goes away.
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto lock = lock_spool_drain(perch, lock_wait);
  if (!lock) return tl::unexpected(lock.error());
  // Each row is marked on its own once printed; a mark lost to a power cut would only show
  // the row again, so the marks need not wait for the disk.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  // The only purge in a SpoolDrain's life: rows that expire while it runs are still handed out.
  if (auto r = run_purge(*db); !r) return sqlite_failure(r.error());
  return SpoolDrain(std::move(*lock), std::move(*db), with_deferred);
}

tl::expected<std::vector<SpoolRow>, SpoolError> SpoolDrain::next_batch() {
  for (;;) {
    // The statement is prepared anew on each pass, so it binds the current after_.
    auto st = db_.prepare(with_deferred_ ? kBatchWithDeferredSql : kBatchSql);
    if (!st) return sqlite_failure(st.error());
    if (auto r = st->bind_int64(1, after_); !r) return sqlite_failure(r.error());
    if (auto r = st->bind_int64(2, static_cast<std::int64_t>(kBatchRows)); !r) {
      return sqlite_failure(r.error());
    }
    std::vector<SpoolRow> rows;
    std::size_t bytes = 0;
    bool passed_over = false;
    // The cap is tested before each step, so the last row can overshoot it. With 3 MiB bodies, the
    // second row enters because 3 MiB < 4 MiB; the third does not. kBatchRows is enforced by the
    // LIMIT.
    while (bytes < kBatchBytes) {
      auto more = st->step();
      if (!more) {
        // A stepping error fails the call only when no row was read yet; otherwise the rows read
        // so far are returned.
        if (rows.empty()) return sqlite_failure(more.error());
        break;  // what was read counts; the next batch starts after it
      }
      if (!*more) break;
      auto row = read_row(*st, true);
      if (!row) {
        // Unreadable rows are passed over, and never marked.
        if (auto id = st->column_integer(0)) after_ = std::max(after_, *id);
        passed_over = true;
        continue;
      }
      after_ = std::max(after_, row->id);
      bytes += row->body.size();
      rows.push_back(
          SpoolRow{row->id, std::move(row->from_id), std::move(row->body), row->created_at});
    }
    // Repeats only when this pass read unreadable rows and nothing else. For example, 64 such rows
    // fill the LIMIT, so the query runs again after them. An empty pass without any passed-over
    // row means nothing is left.
    if (!rows.empty() || !passed_over) return rows;
  }
}

tl::expected<void, SpoolError> SpoolDrain::mark(std::int64_t row_id) {
  // Each mark is its own autocommit write, under the synchronous=NORMAL setting that open applied.
  if (auto r = mark_rows(db_, {row_id}); !r) return sqlite_failure(r.error());
  return {};
}

tl::expected<void, SpoolError> SpoolDrain::try_mark(std::int64_t row_id) {
  // Only write access is tested; the row keeps its delivered value, so it stays waiting.
  auto st = db_.prepare(kTryMarkSql);
  if (!st) return sqlite_failure(st.error());
  if (auto r = st->bind_int64(1, row_id); !r) return sqlite_failure(r.error());
  if (auto r = st->run(); !r) return sqlite_failure(r.error());
  return {};
}

tl::expected<void, SpoolError> mark_delivered(std::string_view id,
                                              const std::vector<std::int64_t>& row_ids) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  return mark_delivered_at(*perch, row_ids);
}

// Goes through open_spool_at, so asking for the count creates the directory and an empty spool
// when they are missing.
tl::expected<std::int64_t, SpoolError> pending_count(std::string_view id) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  auto db = open_spool_at(*perch);
  if (!db) return tl::unexpected(db.error());
  return count_with(*db, kCountSql);
}

tl::expected<std::int64_t, SpoolError> pending_count_non_deferred(std::string_view id) {
  auto perch = perch_of(id);
  if (!perch) return tl::unexpected(perch.error());
  auto db = open_spool_at(*perch);
  if (!db) return tl::unexpected(db.error());
  return count_with(*db, kCountNonDeferredSql);
}

tl::expected<std::int64_t, SpoolError> pending_count_existing_at(const fs::path& perch) {
  auto file = perch / "spool.db";
  std::error_code ec;
  // A missing file, or one that cannot be checked, counts as 0 without any open.
  if (!fs::is_regular_file(file, ec)) return 0;
  // create=false and no schema statements: only an existing spool is read, without adding tables
  // or indexes.
  auto db = open_wal_database(file, /*create=*/false);
  if (!db) return sqlite_failure(db.error());
  release_gone_holders(*db, perch);
  return count_with(*db, kCountSql);
}

tl::expected<WaitingRows, SpoolError> waiting_existing_at(const fs::path& perch) {
  auto file = perch / "spool.db";
  std::error_code ec;
  // No file means both flags stay false.
  if (!fs::is_regular_file(file, ec)) return WaitingRows{};
  auto db = open_wal_database(file, /*create=*/false);
  if (!db) return sqlite_failure(db.error());
  auto st = db->prepare(kWaitingSql);
  if (!st) return sqlite_failure(st.error());
  auto row = st->step();
  if (!row) return sqlite_failure(row.error());
  // A select of two EXISTS values always yields one row, so a missing row is reported as a
  // mismatch.
  if (!*row) return tl::unexpected(SpoolError{SpoolError::Kind::Sqlite, SQLITE_MISMATCH, "no row"});
  return WaitingRows{st->column_int64(0) != 0, st->column_int64(1) != 0};
}

tl::expected<WaitingRows, SpoolError> waiting_after(Database& db, std::int64_t after) {
  auto st = db.prepare(kWaitingAfterSql);
  if (!st) return sqlite_failure(st.error());
  if (auto r = st->bind_int64(1, after); !r) return sqlite_failure(r.error());
  WaitingRows waiting;
  // Stepping stops as soon as both kinds have been seen, or when the rows run out.
  while (!(waiting.direct && waiting.deferred)) {
    auto row = st->step();
    if (!row) return sqlite_failure(row.error());
    if (!*row) break;
    (st->column_int64(0) != 0 ? waiting.deferred : waiting.direct) = true;
  }
  return waiting;
}

tl::expected<std::int64_t, SpoolError> last_row_id_existing_at(const fs::path& perch) {
  std::error_code ec;
  // The file's existence is checked before the open, because open_spool_at would otherwise create
  // the spool.
  if (!fs::is_regular_file(perch / "spool.db", ec)) return 0;
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  // COALESCE turns MAX over an empty table into 0, which matches a perch with no spool.
  auto st = db->prepare("SELECT COALESCE(MAX(id), 0) FROM messages");
  if (!st) return sqlite_failure(st.error());
  auto row = st->step();
  if (!row) return sqlite_failure(row.error());
  auto id = *row ? st->column_integer(0) : std::nullopt;
  if (!id)
    return tl::unexpected(SpoolError{SpoolError::Kind::Sqlite, SQLITE_MISMATCH, "no row id"});
  return *id;
}

tl::expected<std::vector<SpoolRow>, SpoolError> peek_from_existing_at(const fs::path& perch,
                                                                      std::string_view from_id) {
  std::error_code ec;
  // A missing file returns an empty list before any open, so nothing is created.
  if (!fs::is_regular_file(perch / "spool.db", ec)) return std::vector<SpoolRow>{};
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto st = db->prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND from_id = ?1 "
      "ORDER BY id ASC");
  if (!st) return sqlite_failure(st.error());
  // The sender is compared as exact text. An empty from_id selects the rows stored without a
  // sender.
  if (auto r = st->bind_text(1, from_id); !r) return sqlite_failure(r.error());
  std::vector<SpoolRow> out;
  for (auto& row : read_rows(*st, true)) {
    out.push_back(SpoolRow{row.id, std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

}  // namespace yav::transport
