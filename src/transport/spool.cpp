#include "transport/spool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/stop.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/utf8_path.h"
#include "transport/inbox.h"
#include "transport/perch_dir.h"
#include "transport/wire_frame.h"

namespace fs = std::filesystem;

namespace yav::transport {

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

const std::array<std::string_view, 5> kFrameTablesSql = {
    "CREATE TABLE IF NOT EXISTS held_frames (message_id INTEGER PRIMARY KEY, frame_key TEXT NOT "
    "NULL, held_by INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS frame_claims (frame_key TEXT PRIMARY KEY, claimed_at INTEGER NOT "
    "NULL)",
    // Numbered by AUTOINCREMENT: a number is never given twice, so the newest number a sender
    // found still divides older claims from newer ones after claims were taken or dropped.
    "CREATE TABLE IF NOT EXISTS frame_claim_list (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "frame_key TEXT NOT NULL, claimed_at INTEGER NOT NULL, made_at INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS frame_claim_list_key ON frame_claim_list (frame_key)",
    "CREATE INDEX IF NOT EXISTS frame_claim_list_made ON frame_claim_list (made_at)",
};

namespace {

// A held row's `delivered`: neither waiting (0) nor taken (1).
constexpr std::int64_t kHeld = 2;
// A claim is wanted until its sender settles, and claims that no sender takes (it saw the
// listener's answer after all, or died) must not pile up. A sender settles within minutes of
// giving up: every open and statement of its settling gives up within those. So a claim goes
// once it is an hour old by the wall clock, the one clock that every time namespace of the
// machine reads alike (the listeners' clocks in `claimed_at` are not), and then only when
// this many newer claims were made: a flood of unanswered frames takes no claim whose sender
// may still settle, and a wall clock set forward takes none of the last moments' either. A
// sender stopped for longer than the hour holds its message for the listener instead, which
// at worst shows it twice. The rows of `frame_claims` go by the count alone, as a previous
// version's did.
constexpr std::int64_t kClaimsKept = 1024;
constexpr std::int64_t kClaimLifeSeconds = 3600;
constexpr std::string_view kInsertStateSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) VALUES "
    "(?1, ?2, ?3, 0, ?4, 0)";
constexpr std::string_view kHoldSql =
    "INSERT INTO held_frames (message_id, frame_key, held_by) VALUES (?1, ?2, ?3)";
constexpr std::string_view kHeldRowsSql =
    "SELECT message_id, frame_key, held_by FROM held_frames ORDER BY message_id ASC";
constexpr std::string_view kHeldOfKeySql =
    "SELECT message_id FROM held_frames WHERE frame_key = ?1 ORDER BY message_id ASC LIMIT 1";
constexpr std::string_view kUnholdSql = "DELETE FROM held_frames WHERE message_id = ?1";
constexpr std::string_view kSetHeldStateSql =
    "UPDATE messages SET delivered = ?2 WHERE id = ?1 AND delivered = 2";
// Claims found before the frame belong to earlier connections of the same ports; of those
// made since, the oldest is this sender's, so that two senders of one key take one each.
constexpr std::string_view kNextClaimSql =
    "SELECT id, claimed_at FROM frame_claim_list WHERE frame_key = ?1 AND id > ?2 ORDER BY id "
    "LIMIT 1";
constexpr std::string_view kTakeListedClaimSql = "DELETE FROM frame_claim_list WHERE id = ?1";
// The copy of a taken claim for a previous version's sender, while it still stands for it.
constexpr std::string_view kTakeCopySql =
    "DELETE FROM frame_claims WHERE frame_key = ?1 AND claimed_at = ?2";
// A previous version's listener's claim: in `frame_claims` alone, and not the one found.
constexpr std::string_view kTakePlainClaimSql =
    "DELETE FROM frame_claims WHERE frame_key = ?1 AND claimed_at IS NOT ?2 AND NOT EXISTS "
    "(SELECT 1 FROM frame_claim_list l WHERE l.frame_key = ?1 AND l.claimed_at = "
    "frame_claims.claimed_at)";
// A new claim never repeats the value of the one it replaces, so a previous version's sender
// that found that one takes this one.
constexpr std::string_view kClaimSql =
    "INSERT OR REPLACE INTO frame_claims (frame_key, claimed_at) VALUES (?1, CASE WHEN ?2 = "
    "(SELECT claimed_at FROM frame_claims WHERE frame_key = ?1) THEN ?2 + 1 ELSE ?2 END)";
constexpr std::string_view kListClaimSql =
    "INSERT INTO frame_claim_list (frame_key, claimed_at, made_at) VALUES (?1, (SELECT "
    "claimed_at FROM frame_claims WHERE frame_key = ?1), ?2)";
constexpr std::string_view kLastListedClaimSql =
    "SELECT MAX(id) FROM frame_claim_list WHERE frame_key = ?1";
constexpr std::string_view kClaimOfKeySql =
    "SELECT claimed_at FROM frame_claims WHERE frame_key = ?1";
// A held row this old waits again when its listener may be one that never settles it (see
// `holder_settles`): no listener takes a day between its look at a frame and its answer.
constexpr std::int64_t kHeldRowLifeSeconds = 24 * 3600;
constexpr std::string_view kOldHeldSql =
    "SELECT h.message_id FROM held_frames h JOIN messages m ON m.id = h.message_id WHERE "
    "m.created_at < ?1";
constexpr std::string_view kOldClaimsSql =
    "DELETE FROM frame_claims WHERE rowid <= (SELECT MAX(rowid) FROM frame_claims) - ?1";
constexpr std::string_view kOldListedClaimsSql =
    "DELETE FROM frame_claim_list WHERE made_at < ?1 AND id <= (SELECT MAX(id) FROM "
    "frame_claim_list) - ?2";

constexpr std::string_view kInsertSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 0)";
constexpr std::string_view kInsertDeferredSql =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, "
    "?4, 1)";
constexpr std::string_view kPurgeSql =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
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
constexpr std::string_view kBatchSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 AND "
    "id > ?1 ORDER BY id ASC LIMIT ?2";
constexpr std::string_view kBatchWithDeferredSql =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND id > ?1 ORDER BY "
    "id ASC LIMIT ?2";
constexpr std::string_view kMarkSql = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kTryMarkSql = "UPDATE messages SET delivered = delivered WHERE id = ?1";
// How long a drain waits for another drain of the same spool.
constexpr std::chrono::milliseconds kDrainLockWait{5000};
// Changes nothing, but finds the row only while it waits, and fails where its mark would.
constexpr std::string_view kStillWaitingSql =
    "UPDATE messages SET delivered = delivered WHERE id = ?1 AND delivered = 0";
constexpr std::string_view kCountSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + "
    "ttl_seconds >= ?1)";
constexpr std::string_view kWaitingSql =
    "SELECT EXISTS (SELECT 1 FROM messages WHERE delivered = 0 AND deferred = 0), EXISTS (SELECT "
    "1 FROM messages WHERE delivered = 0 AND deferred <> 0)";
constexpr std::string_view kWaitingAfterSql =
    "SELECT deferred FROM messages WHERE delivered = 0 AND id > ?1";
constexpr std::string_view kCountNonDeferredSql =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 AND (ttl_seconds <= 0 OR "
    "created_at + ttl_seconds >= ?1)";

SpoolError sqlite_error(const DbError& e) {
  return SpoolError{SpoolError::Kind::Sqlite, e.code, e.message};
}

tl::unexpected<SpoolError> sqlite_failure(const DbError& e) {
  return tl::unexpected(sqlite_error(e));
}

std::int64_t now_seconds() {
  auto now = platform::unix_now();
  if (now < 0) base::stop("System clock before UNIX epoch", "wall clock reads before 1970");
  return now;
}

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
  if (!id || !from || !body || !base::is_valid_utf8(*body)) return std::nullopt;
  RawRow row{*id, std::move(*from), std::move(*body), 0};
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
    if (!more || !*more) break;
    if (auto row = read_row(st, with_created)) rows.push_back(std::move(*row));
  }
  return rows;
}

tl::expected<void, DbError> run_purge(Database& db) {
  auto st = db.prepare(kPurgeSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_int64(1, now_seconds()); !r) return r;
  return st->run();
}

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

/// Sets a held row to `state` (0 waiting, 1 taken) and forgets its hold; true when the row
/// was still held.
tl::expected<bool, DbError> settle_held(Database& db, std::int64_t message_id, std::int64_t state) {
  bool changed = false;
  {
    auto st = db.prepare(kSetHeldStateSql);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind_int64(1, message_id); !r) return tl::unexpected(r.error());
    if (auto r = st->bind_int64(2, state); !r) return tl::unexpected(r.error());
    if (auto r = st->run(); !r) return tl::unexpected(r.error());
    changed = sqlite3_changes(db.handle()) > 0;
  }
  auto st = db.prepare(kUnholdSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_int64(1, message_id); !r) return tl::unexpected(r.error());
  if (auto r = st->run(); !r) return tl::unexpected(r.error());
  return changed;
}

/// Makes the tables of unconfirmed frames, inside a write transaction: only a spool that
/// ever had such a frame has them.
tl::expected<void, DbError> make_frame_tables(Database& db) {
  for (auto sql : kFrameTablesSql) {
    if (auto r = db.exec(std::string(sql).c_str()); !r) return r;
  }
  return {};
}

/// The held row of the frame `key`, if any.
tl::expected<std::optional<std::int64_t>, DbError> held_of_key(Database& db, std::string_view key) {
  auto st = db.prepare(kHeldOfKeySql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, key); !r) return tl::unexpected(r.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  if (!*row) return std::optional<std::int64_t>();
  return st->column_integer(0);
}

tl::expected<void, DbError> drop_old_claims(Database& db) {
  {
    auto st = db.prepare(kOldClaimsSql);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind_int64(1, kClaimsKept); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  auto st = db.prepare(kOldListedClaimsSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_int64(1, now_seconds() - kClaimLifeSeconds); !r) return r;
  if (auto r = st->bind_int64(2, kClaimsKept); !r) return r;
  return st->run();
}

tl::expected<void, DbError> claim_shown(Database& db, std::string_view key) {
  // The value tells a previous version's sender this claim from the one it replaces (and one
  // before that compares it with its own clock); the list's copy of it tells which claim of
  // the list that row stands for.
  const std::int64_t now_ms = platform::machine_clock_ms();
  if (auto r = drop_old_claims(db); !r) return r;
  {
    auto st = db.prepare(kClaimSql);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind_text(1, key); !r) return r;
    if (auto r = st->bind_int64(2, now_ms); !r) return r;
    if (auto r = st->run(); !r) return r;
  }
  auto st = db.prepare(kListClaimSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, key); !r) return r;
  if (auto r = st->bind_int64(2, now_seconds()); !r) return r;
  return st->run();
}

/// Takes the oldest claim on `key` made since the sender found `found`; true when it took one.
tl::expected<bool, DbError> take_claim(Database& db, std::string_view key,
                                       const ClaimsFound& found) {
  std::optional<std::pair<std::int64_t, std::int64_t>> next;  // its number and value
  {
    auto st = db.prepare(kNextClaimSql);
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind_text(1, key); !r) return tl::unexpected(r.error());
    if (auto r = st->bind_int64(2, found.last); !r) return tl::unexpected(r.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    if (*row) next.emplace(st->column_int64(0), st->column_int64(1));
  }
  if (next) {
    auto take = db.prepare(kTakeListedClaimSql);
    if (!take) return tl::unexpected(take.error());
    if (auto r = take->bind_int64(1, next->first); !r) return tl::unexpected(r.error());
    if (auto r = take->run(); !r) return tl::unexpected(r.error());
    auto copy = db.prepare(kTakeCopySql);
    if (!copy) return tl::unexpected(copy.error());
    if (auto r = copy->bind_text(1, key); !r) return tl::unexpected(r.error());
    if (auto r = copy->bind_int64(2, next->second); !r) return tl::unexpected(r.error());
    if (auto r = copy->run(); !r) return tl::unexpected(r.error());
    return true;
  }
  auto st = db.prepare(kTakePlainClaimSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, key); !r) return tl::unexpected(r.error());
  if (found.plain) {
    if (auto r = st->bind_int64(2, *found.plain); !r) return tl::unexpected(r.error());
  }
  if (auto r = st->run(); !r) return tl::unexpected(r.error());
  return sqlite3_changes(db.handle()) > 0;
}

bool no_such_table(const DbError& e) {
  return (e.code & 0xFF) == SQLITE_ERROR && e.message.starts_with("no such table");
}

/// The claims on `key` on an open spool; a table that is not there holds none.
tl::expected<ClaimsFound, DbError> read_claims(Database& db, std::string_view key) {
  ClaimsFound found;
  for (const auto sql : {kLastListedClaimSql, kClaimOfKeySql}) {
    auto st = db.prepare(sql);
    if (!st && no_such_table(st.error())) continue;
    if (!st) return tl::unexpected(st.error());
    if (auto r = st->bind_text(1, key); !r) return tl::unexpected(r.error());
    auto row = st->step();
    if (!row) return tl::unexpected(row.error());
    // MAX over no row is NULL.
    if (!*row || st->column_type(0) == SQLITE_NULL) continue;
    auto value = st->column_integer(0);
    if (!value) return tl::unexpected(DbError{SQLITE_MISMATCH, "a claim that is no number"});
    if (sql == kLastListedClaimSql) {
      found.last = *value;
    } else {
      found.plain = *value;
    }
  }
  return found;
}

/// `read_claims` from the spool file alone, where that is sound: with no write-ahead log or
/// journal beside it the file holds everything committed, and the same file, untouched since
/// before the last 2 s (a write now would change its time), before and after the read was
/// not written meanwhile. None when that cannot be told or the read failed: the caller then
/// reads the spool as every other reader does.
std::optional<ClaimsFound> claims_of_unchanged_file(const fs::path& perch, std::string_view key) {
  const fs::path file = perch / "spool.db";
  const auto look = [&]() -> std::optional<platform::FileIdentity> {
    for (const fs::path& beside : {perch / "spool.db-wal", perch / "spool.db-journal"}) {
      auto kind = platform::entry_kind(beside);
      if (!kind || *kind != platform::EntryKind::Missing) return std::nullopt;
    }
    auto id = platform::file_identity(file);
    if (!id.exists || !id.regular || !platform::is_settled(id)) return std::nullopt;
    return id;
  };
  const auto before = look();
  if (!before) return std::nullopt;
  std::optional<ClaimsFound> found;
  {
    auto db = Database::open_unchanging(file);
    if (!db) return std::nullopt;
    auto read = read_claims(*db, key);
    if (!read) return std::nullopt;
    found = *read;
  }
  if (look() != before) return std::nullopt;
  return found;
}

/// Stores a message with `delivered` = `state`; the new row's id.
tl::expected<std::int64_t, DbError> insert_with_state(Database& db, std::string_view from_id,
                                                      std::string_view body, std::int64_t state) {
  auto st = db.prepare(kInsertStateSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, from_id); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_text(2, body); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_int64(3, now_seconds()); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_int64(4, state); !r) return tl::unexpected(r.error());
  if (auto r = st->run(); !r) return tl::unexpected(r.error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db.handle()));
}

struct HeldFrame {
  std::int64_t message_id = 0;
  std::string key;
  std::int64_t holder = 0;
};

/// Every held row; none on a spool made before held rows existed.
std::vector<HeldFrame> held_frames(Database& db) {
  std::vector<HeldFrame> held;
  auto st = db.prepare(kHeldRowsSql);
  if (!st) return held;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    auto id = st->column_integer(0);
    auto key = st->column_text(1, 64);
    auto holder = st->column_integer(2);
    if (id && key && holder) held.push_back({*id, std::move(*key), *holder});
  }
  return held;
}

/// Whether the listener that holds a row is gone: its process ended, is not this program
/// (its pid went to another), or no longer listens on the key's port (it ended its listening,
/// as a hand-off does before it waits for its successor). A question that cannot be answered
/// counts as "still there": the row waits longer, and is never shown twice.
bool holder_gone(std::int64_t pid, std::string_view key) {
  if (pid <= 0 || pid > INT32_MAX) return true;
  if (static_cast<std::uint32_t>(pid) == platform::current_pid()) return false;
  if (!platform::is_process_alive(static_cast<std::uint64_t>(pid))) return true;
  auto info = platform::read_process(static_cast<std::uint32_t>(pid));
  if (!info) return !platform::is_process_alive(static_cast<std::uint64_t>(pid));
  if (!platform::is_this_program(*info)) return true;
  const std::string_view link = link_of_key(key);
  const auto colon = link.find(':');
  if (colon == std::string_view::npos) return false;
  auto owner = platform::loopback_listener_user(fmt::format("127.0.0.1:{}", link.substr(0, colon)));
  return !owner && owner.error().code == ENOENT;
}

/// Whether the live listener that holds a row settles it itself, however long it was stopped
/// with its frame: one that runs this very program file shows the frame and marks the row, or
/// lets the row wait, once it goes on. One of another file may be of a version that never
/// settles a row. A question that cannot be answered counts as "settles": the row waits
/// longer, and is never shown twice.
bool holder_settles(std::int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return platform::runs_our_file(static_cast<std::uint32_t>(pid)).value_or(true);
}

/// Makes the rows of `ids` wait again, in one transaction; how many did.
tl::expected<std::size_t, DbError> release_rows(Database& db,
                                                const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return 0;
  auto tx = ImmediateTransaction::begin(db);
  if (!tx) return tl::unexpected(tx.error());
  std::size_t released = 0;
  for (auto id : ids) {
    auto r = settle_held(db, id, 0);
    if (!r) return tl::unexpected(r.error());
    released += *r ? 1 : 0;
  }
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error());
  return released;
}

/// The held rows stored before `before` (Unix seconds).
std::vector<std::int64_t> held_before(Database& db, std::int64_t before) {
  std::vector<std::int64_t> ids;
  auto st = db.prepare(kOldHeldSql);
  if (!st || !st->bind_int64(1, before)) return ids;
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;
    if (auto id = st->column_integer(0)) ids.push_back(*id);
  }
  return ids;
}

/// Lets the held rows of listeners that are gone wait, so that a listener killed before it
/// settled a frame loses nothing, and those held for a day by a listener that may never settle
/// them. Cheap while nothing is held: one look at an empty table.
void release_gone_holders(Database& db, const fs::path& perch) {
  std::vector<std::int64_t> ids;
  const auto held = held_frames(db);
  if (held.empty()) return;
  const auto old = held_before(db, now_seconds() - kHeldRowLifeSeconds);
  for (const auto& h : held) {
    if (holder_gone(h.holder, h.key) ||
        (std::find(old.begin(), old.end(), h.message_id) != old.end() &&
         !holder_settles(h.holder))) {
      ids.push_back(h.message_id);
    }
  }
  if (ids.empty()) return;
  auto released = release_rows(db, ids);
  if (released && *released > 0) set_has_messages_at(perch);
}

/// Selects with `sql` and marks what it selected, in one immediate transaction: the rows
/// come back only once the marks are committed.
tl::expected<std::vector<RawRow>, SpoolError> take_rows(const fs::path& perch, std::string_view sql,
                                                        bool with_created) {
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto lock = lock_spool_drain(perch, kDrainLockWait);
  if (!lock) return tl::unexpected(lock.error());
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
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
  return rows;
}

/// A row whose body is not UTF-8 could never be drained; it is refused where the caller hears.
tl::expected<void, SpoolError> check_row_text(std::string_view from_id, std::string_view body) {
  if (base::is_valid_utf8(body) && base::is_valid_utf8(from_id)) return {};
  return tl::unexpected(SpoolError{SpoolError::Kind::InvalidText, 0, "message is not valid UTF-8"});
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
  std::array<bool, kSpoolIndexSql.size()> present{};
  if (auto st = db.prepare("PRAGMA index_list(messages)")) {
    while (st->step().value_or(false)) {
      const std::string name = st->column_bytes(1);
      for (std::size_t i = 0; i < kSpoolIndexSql.size(); ++i) {
        if (kSpoolIndexSql[i].find(" " + name + " ON ") != std::string_view::npos) {
          present[i] = true;
        }
      }
    }
  }
  for (std::size_t i = 0; i < kSpoolIndexSql.size(); ++i) {
    if (!present[i]) (void)db.exec(std::string(kSpoolIndexSql[i]).c_str());
  }
}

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
  for (const auto& row : rows) out.push_back(drained_text(row.from_id, row.body));
  return out;
}

}  // namespace

tl::expected<platform::PathLock, SpoolError> lock_spool_drain(const fs::path& perch,
                                                              std::chrono::milliseconds wait) {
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
  return message;
}

std::string drained_text(std::string_view from_id, std::string_view body) {
  if (from_id.empty()) return std::string(body);
  return fmt::format("__REPLY_TO__:{}\n{}", from_id, body);
}

tl::expected<Database, SpoolError> open_spool_at(const fs::path& perch) {
  std::error_code ec;
  if (!fs::is_directory(perch, ec)) {
    fs::create_directories(perch, ec);
    if (ec) return tl::unexpected(SpoolError{SpoolError::Kind::Io, ec.value(), ec.message()});
  }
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
  return static_cast<std::int64_t>(sqlite3_changes64(db.handle()));
}

tl::expected<std::vector<SpoolRow>, SpoolError> peek_all(const fs::path& perch) {
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  if (auto r = purge_expired(*db); !r) return tl::unexpected(r.error());
  auto st = db->prepare(kPeekSql);
  if (!st) return sqlite_failure(st.error());
  std::vector<SpoolRow> out;
  for (auto& row : read_rows(*st, true)) {
    out.push_back(SpoolRow{row.id, std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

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
  if (row_ids.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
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
    auto st = db->prepare(kStillWaitingSql);
    if (!st) return sqlite_failure(st.error());
    if (auto r = st->bind_int64(1, row_id); !r) return sqlite_failure(r.error());
    if (auto r = st->run(); !r) return sqlite_failure(r.error());
    if (sqlite3_changes(db->handle()) == 0) return RowHandOut::Taken;
  }
  if (!hand_on()) return RowHandOut::NotHandedOn;
  if (auto r = mark_rows(*db, {row_id}); !r) return sqlite_failure(r.error());
  return RowHandOut::Done;
}

tl::expected<SpoolDrain, SpoolError> SpoolDrain::open(const fs::path& perch, bool with_deferred,
                                                      std::chrono::milliseconds lock_wait) {
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto lock = lock_spool_drain(perch, lock_wait);
  if (!lock) return tl::unexpected(lock.error());
  // Each row is marked on its own once printed; a mark lost to a power cut would only show
  // the row again, so the marks need not wait for the disk.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  if (auto r = run_purge(*db); !r) return sqlite_failure(r.error());
  return SpoolDrain(std::move(*lock), std::move(*db), with_deferred);
}

tl::expected<std::vector<SpoolRow>, SpoolError> SpoolDrain::next_batch() {
  for (;;) {
    auto st = db_.prepare(with_deferred_ ? kBatchWithDeferredSql : kBatchSql);
    if (!st) return sqlite_failure(st.error());
    if (auto r = st->bind_int64(1, after_); !r) return sqlite_failure(r.error());
    if (auto r = st->bind_int64(2, static_cast<std::int64_t>(kBatchRows)); !r) {
      return sqlite_failure(r.error());
    }
    std::vector<SpoolRow> rows;
    std::size_t bytes = 0;
    bool passed_over = false;
    while (bytes < kBatchBytes) {
      auto more = st->step();
      if (!more) {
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
    if (!rows.empty() || !passed_over) return rows;
  }
}

tl::expected<void, SpoolError> SpoolDrain::mark(std::int64_t row_id) {
  if (auto r = mark_rows(db_, {row_id}); !r) return sqlite_failure(r.error());
  return {};
}

tl::expected<void, SpoolError> SpoolDrain::try_mark(std::int64_t row_id) {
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
  if (!fs::is_regular_file(file, ec)) return 0;
  auto db = open_wal_database(file, /*create=*/false);
  if (!db) return sqlite_failure(db.error());
  release_gone_holders(*db, perch);
  return count_with(*db, kCountSql);
}

tl::expected<WaitingRows, SpoolError> waiting_existing_at(const fs::path& perch) {
  auto file = perch / "spool.db";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return WaitingRows{};
  auto db = open_wal_database(file, /*create=*/false);
  if (!db) return sqlite_failure(db.error());
  auto st = db->prepare(kWaitingSql);
  if (!st) return sqlite_failure(st.error());
  auto row = st->step();
  if (!row) return sqlite_failure(row.error());
  if (!*row) return tl::unexpected(SpoolError{SpoolError::Kind::Sqlite, SQLITE_MISMATCH, "no row"});
  return WaitingRows{st->column_int64(0) != 0, st->column_int64(1) != 0};
}

tl::expected<WaitingRows, SpoolError> waiting_after(Database& db, std::int64_t after) {
  auto st = db.prepare(kWaitingAfterSql);
  if (!st) return sqlite_failure(st.error());
  if (auto r = st->bind_int64(1, after); !r) return sqlite_failure(r.error());
  WaitingRows waiting;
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
  if (!fs::is_regular_file(perch / "spool.db", ec)) return 0;
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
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
  if (!fs::is_regular_file(perch / "spool.db", ec)) return std::vector<SpoolRow>{};
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto st = db->prepare(
      "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND from_id = ?1 "
      "ORDER BY id ASC");
  if (!st) return sqlite_failure(st.error());
  if (auto r = st->bind_text(1, from_id); !r) return sqlite_failure(r.error());
  std::vector<SpoolRow> out;
  for (auto& row : read_rows(*st, true)) {
    out.push_back(SpoolRow{row.id, std::move(row.from_id), std::move(row.body), row.created_at});
  }
  return out;
}

tl::expected<FrameSettled, SpoolError> settle_frame_at(const fs::path& perch, std::string_view key,
                                                       const std::optional<ClaimsFound>& found,
                                                       std::uint32_t holder, bool hold,
                                                       std::string_view from_id,
                                                       std::string_view body) {
  if (auto ok = check_row_text(from_id, body); !ok) return tl::unexpected(ok.error());
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
  if (auto r = make_frame_tables(*db); !r) return sqlite_failure(r.error());
  // Without what was there before the frame, any claim could be an earlier connection's:
  // none is taken, and the worst that can come of it is a message shown twice, never one lost.
  if (found) {
    auto taken = take_claim(*db, key, *found);
    if (!taken) return sqlite_failure(taken.error());
    if (*taken) {
      if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
      return FrameSettled::Shown;
    }
  }
  auto id = insert_with_state(*db, from_id, body, hold ? kHeld : 0);
  if (!id) return sqlite_failure(id.error());
  if (hold) {
    auto st = db->prepare(kHoldSql);
    if (!st) return sqlite_failure(st.error());
    if (auto r = st->bind_int64(1, *id); !r) return sqlite_failure(r.error());
    if (auto r = st->bind_text(2, key); !r) return sqlite_failure(r.error());
    if (auto r = st->bind_int64(3, holder); !r) return sqlite_failure(r.error());
    if (auto r = st->run(); !r) return sqlite_failure(r.error());
  }
  if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
  if (!hold) set_has_messages_at(perch);
  return hold ? FrameSettled::Held : FrameSettled::Stored;
}

tl::expected<void, SpoolError> note_frames_shown_at(const fs::path& perch,
                                                    const std::vector<std::string>& keys) {
  if (keys.empty()) return {};
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
  if (auto r = make_frame_tables(*db); !r) return sqlite_failure(r.error());
  for (const auto& key : keys) {
    auto held = held_of_key(*db, key);
    if (!held) return sqlite_failure(held.error());
    if (*held) {
      if (auto r = settle_held(*db, **held, 1); !r) return sqlite_failure(r.error());
    } else if (auto r = claim_shown(*db, key); !r) {
      return sqlite_failure(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
  return {};
}

tl::expected<ClaimsFound, SpoolError> claims_existing_at(const fs::path& perch,
                                                         std::string_view key) {
  const fs::path file = perch / "spool.db";
  auto kind = platform::entry_kind(file);
  if (!kind) {
    return tl::unexpected(SpoolError{
        SpoolError::Kind::Sqlite, SQLITE_CANTOPEN,
        fmt::format("cannot examine {}: {}", platform::utf8_of(file), kind.error().message())});
  }
  if (*kind == platform::EntryKind::Missing) return ClaimsFound{};
  if (auto found = claims_of_unchanged_file(perch, key)) return *found;
  // Read-write, as every other open of the spool: closed as the last connection it takes the
  // write-ahead log away again (a read-only one would leave it), so the next look is the cheap
  // one again.
  auto db = open_wal_database(file, /*create=*/false);
  if (!db) return sqlite_failure(db.error());
  return read_claims(*db, key).map_error(sqlite_error);
}

tl::expected<void, SpoolError> keep_frame_at(const fs::path& perch, std::string_view key,
                                             std::string_view from_id, std::string_view body) {
  if (auto ok = check_row_text(from_id, body); !ok) return tl::unexpected(ok.error());
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return sqlite_failure(tx.error());
  if (auto r = make_frame_tables(*db); !r) return sqlite_failure(r.error());
  auto held = held_of_key(*db, key);
  if (!held) return sqlite_failure(held.error());
  if (*held) {
    // The sender stored it already and is done: its row is the message.
    if (auto r = settle_held(*db, **held, 0); !r) return sqlite_failure(r.error());
  } else {
    if (auto r = insert_with_state(*db, from_id, body, 0); !r) return sqlite_failure(r.error());
    if (auto r = claim_shown(*db, key); !r) return sqlite_failure(r.error());
  }
  if (auto r = tx->commit(); !r) return sqlite_failure(r.error());
  set_has_messages_at(perch);
  return {};
}

tl::expected<std::size_t, SpoolError> release_held_frames_at(
    const fs::path& perch, std::uint32_t own,
    const std::function<bool(std::string_view key)>& let_go, bool* still_held) {
  if (still_held) *still_held = false;
  std::error_code ec;
  if (!fs::is_regular_file(perch / "spool.db", ec)) return 0;
  auto db = open_spool_at(perch);
  if (!db) return tl::unexpected(db.error());
  std::vector<std::int64_t> ids;
  const auto held = held_frames(*db);
  for (const auto& h : held) {
    // Its connection goes first: once a row waits, its frame must not be shown live.
    if (h.holder == own && (!let_go || let_go(h.key))) ids.push_back(h.message_id);
  }
  if (still_held) *still_held = held.size() > ids.size();
  if (ids.empty()) return 0;
  auto released = release_rows(*db, ids);
  if (!released) return sqlite_failure(released.error());
  if (*released > 0) set_has_messages_at(perch);
  return *released;
}

}  // namespace yav::transport
