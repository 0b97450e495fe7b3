/*
 * Keeps the `agents` table of `<yavery>/.registry`, one row per listener id with its address, pid
 * and start time. Each public call opens its own connection through `open_registry`, which also
 * ensures the table, so no call has to come first. Lookups turn any failure into none, while
 * writes pass the database error on. Removal and hand-back match both id and pid, so a row that a
 * newer process has rewritten is left alone; `lookup_listener` reads address and pid through one
 * connection.
 */
#include "transport/registry.h"

#include <utility>

#include "base/time_text.h"
#include "platform/process.h"

namespace yav::transport {

// `registry_not_own` compares the table with these exact columns, types, NOT NULL flags and key; a
// layout change here makes every listener find the file foreign and set it aside.
const std::string_view kRegistryTableSql =
    "CREATE TABLE IF NOT EXISTS agents (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            address TEXT NOT NULL,\n"
    "            pid INTEGER NOT NULL,\n"
    "            started TEXT NOT NULL\n"
    "        )";

namespace {

constexpr std::string_view kLookupAddressSql = "SELECT address FROM agents WHERE id = ?1";
constexpr std::string_view kLookupPidSql = "SELECT pid FROM agents WHERE id = ?1";
constexpr std::string_view kRegisterSql =
    "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kUnregisterSql = "DELETE FROM agents WHERE id = ?1 AND pid = ?2";
constexpr std::string_view kHandBackSql =
    "UPDATE agents SET address = ?3, pid = ?4, started = ?5 WHERE id = ?1 AND pid = ?2";

// Out-of-range values become none instead of wrapping: -1 and 4294967296 give none, 4294967295 is
// kept.
std::optional<std::uint32_t> as_pid(std::optional<std::int64_t> v) {
  if (!v || *v < 0 || *v > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

/// Column 0 of the first row of `sql` bound to `id`; none on any failure or no row.
template <class Read>
auto lookup_in(Database& db, std::string_view sql, std::string_view id, Read read)
    -> decltype(read(std::declval<Statement&>())) {
  // A failed prepare, a failed bind, a failed step and no row all give none; only a found row
  // reaches `read`.
  auto st = db.prepare(sql);
  if (!st || !st->bind_text(1, id)) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return read(*st);
}

std::optional<std::string> read_address(Statement& st) {
  return st.column_text(0);
}
std::optional<std::uint32_t> read_pid(Statement& st) {
  return as_pid(st.column_integer(0));
}

// Opens a connection for one lookup and closes it on return; a caller needing two values should
// use `lookup_in` on one connection, as `lookup_listener` does.
template <class Read>
auto lookup(std::string_view sql, std::string_view id, const std::filesystem::path& yavery,
            Read read) -> decltype(read(std::declval<Statement&>())) {
  auto db = open_registry(yavery);
  if (!db) return std::nullopt;
  return lookup_in(*db, sql, id, read);
}

}  // namespace

tl::expected<Database, DbError> open_registry(const std::filesystem::path& yavery) {
  auto db = open_wal_database(yavery / ".registry", /*create=*/true);
  if (!db) return db;
  // Runs on every open, so a new or emptied file gets its table; IF NOT EXISTS leaves an existing
  // one untouched.
  if (auto r = db->exec(std::string(kRegistryTableSql).c_str()); !r) {
    return tl::unexpected(r.error());
  }
  return db;
}

tl::expected<void, DbError> register_address(std::string_view id, std::string_view address,
                                             const std::filesystem::path& yavery) {
  auto db = open_registry(yavery);
  if (!db) return tl::unexpected(db.error());
  return register_address_in(*db, id, address);
}

tl::expected<void, DbError> register_address_in(Database& db, std::string_view id,
                                                std::string_view address) {
  auto st = db.prepare(kRegisterSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, id); !r) return r;
  if (auto r = st->bind_text(2, address); !r) return r;
  // The pid is always this process's own, which `unregister` and `hand_row_back` later match
  // against.
  if (auto r = st->bind_int64(3, platform::current_pid()); !r) return r;
  if (auto r = st->bind_text(4, base::format_timestamp()); !r) return r;
  return st->run();
}

std::optional<std::string> lookup_address(std::string_view id,
                                          const std::filesystem::path& yavery) {
  return lookup(kLookupAddressSql, id, yavery, read_address);
}

std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& yavery) {
  return lookup(kLookupPidSql, id, yavery, read_pid);
}

std::optional<ListenerRow> lookup_listener(std::string_view id,
                                           const std::filesystem::path& yavery) {
  auto db = open_registry(yavery);
  if (!db) return std::nullopt;
  // The two reads fail separately: a row with an out-of-range pid gives an address with no pid.
  return ListenerRow{lookup_in(*db, kLookupAddressSql, id, read_address),
                     lookup_in(*db, kLookupPidSql, id, read_pid)};
}

tl::expected<void, DbError> unregister(std::string_view id, std::uint32_t pid,
                                       const std::filesystem::path& yavery) {
  auto db = open_registry(yavery);
  if (!db) return tl::unexpected(db.error());
  auto st = db->prepare(kUnregisterSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, id); !r) return r;
  if (auto r = st->bind_int64(2, pid); !r) return r;
  return st->run();
}

tl::expected<bool, DbError> hand_row_back(std::string_view id, std::uint32_t pid,
                                          const ListenerRow& to,
                                          const std::filesystem::path& yavery) {
  // A `to` lacking either value cannot fill the row, so false is returned before the registry is
  // even opened.
  if (!to.address || !to.pid) return false;
  auto db = open_registry(yavery);
  if (!db) return tl::unexpected(db.error());
  auto st = db->prepare(kHandBackSql);
  if (!st) return tl::unexpected(st.error());
  if (auto r = st->bind_text(1, id); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_int64(2, pid); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_text(3, *to.address); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_int64(4, *to.pid); !r) return tl::unexpected(r.error());
  if (auto r = st->bind_text(5, base::format_timestamp()); !r) return tl::unexpected(r.error());
  if (auto r = st->run(); !r) return tl::unexpected(r.error());
  // No changed row means the id-and-pid match found nothing: the row is gone or names another
  // process.
  return sqlite3_changes(db->handle()) > 0;
}

tl::expected<std::vector<std::string>, DbError> remove_rows(const std::filesystem::path& yavery,
                                                            const std::vector<RowKey>& rows) {
  auto db = open_registry(yavery);
  if (!db) return tl::unexpected(db.error());
  std::vector<std::string> removed;
  auto del = db->prepare(kUnregisterSql);
  if (!del) return tl::unexpected(del.error());
  for (const RowKey& row : rows) {
    // Resetting lets one prepared statement serve every row, with both parameters bound again each
    // time.
    del->reset();
    if (auto r = del->bind_text(1, row.id); !r) return tl::unexpected(r.error());
    if (auto r = del->bind_int64(2, row.pid); !r) return tl::unexpected(r.error());
    if (auto r = del->run(); !r) return tl::unexpected(r.error());
    // A row already gone or taken by another pid is skipped without error; only a failing call
    // ends the loop early.
    if (sqlite3_changes(db->handle()) > 0) removed.push_back(row.id);
  }
  return removed;
}

}  // namespace yav::transport
