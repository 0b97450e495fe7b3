#include "transport/frame_settlement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/utf8_path.h"
#include "transport/inbox.h"
#include "transport/spool_internal.h"
#include "transport/wire_frame.h"

namespace fs = std::filesystem;

namespace yav::transport {

using spool_internal::check_row_text;
using spool_internal::now_seconds;
using spool_internal::sqlite_error;
using spool_internal::sqlite_failure;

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

}  // namespace

namespace spool_internal {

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

}  // namespace spool_internal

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
