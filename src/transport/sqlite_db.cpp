#include "transport/sqlite_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "platform/fs_quiet.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"
#include "platform/wait_notice.h"

namespace yav::transport {

namespace {

// How long a statement waits for another process's lock. A commit holds the lock through its
// fsync, and on a machine whose disk is busy with other writes one fsync can take seconds, so
// a few writers in a row outlast a short wait: a message must not fail to be stored for that.
constexpr int kBusyTimeoutMs = 30000;
// SQLite asks the progress handler after this many virtual machine instructions.
constexpr int kProgressInstructions = 1000;

std::chrono::milliseconds g_statement_limit = kStatementLimit;

// Nonzero stops the running statement with SQLITE_INTERRUPT.
int past_deadline(void* data) {
  const auto* deadline = static_cast<const StepDeadline*>(data);
  return std::chrono::steady_clock::now() >= deadline->at ? 1 : 0;
}

}  // namespace

struct BusyWait {
  BusyWait(std::filesystem::path file, std::chrono::milliseconds limit)
      : limit(limit), notice(std::move(file)) {}
  std::chrono::milliseconds limit;
  std::chrono::steady_clock::time_point since;
  platform::WaitNotice notice;
};

namespace {

// SQLite's busy handler: tries again after SQLite's own pauses until the wait has lasted the
// busy time-out, and tells a wait that lasts. `count` is 0 at the first call of each wait.
int on_busy(void* data, int count) {
  static constexpr int kPausesMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* wait = static_cast<BusyWait*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) wait->since = now;
  const auto left = wait->limit - (now - wait->since);
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  wait->notice.still_waiting();
  const auto at = static_cast<std::size_t>(count);
  const std::chrono::milliseconds pause(at < std::size(kPausesMs) ? kPausesMs[at] : 100);
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, left));
  return 1;
}

/// The text of the first column of the first row of a pragma.
tl::expected<std::string, DbError> pragma_text(Database& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  std::string text = *row ? st->column_bytes(0) : std::string();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

/// Puts the database in WAL mode unless it is already there. Switching takes an exclusive
/// lock for which SQLite never calls the busy handler, so two processes opening a fresh
/// file together would make one of them fail at once; a busy switch is tried again within
/// the busy time-out instead.
tl::expected<void, DbError> ensure_wal(Database& db, const std::filesystem::path& file) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  platform::WaitNotice notice(file);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto mode = pragma_text(db, "PRAGMA journal_mode");
    if (mode && *mode == "wal") return {};
    DbError busy;
    if (mode) {
      auto switched = pragma_text(db, "PRAGMA journal_mode='WAL'");
      if (switched && *switched == "wal") return {};
      if (switched) {
        busy = DbError{SQLITE_BUSY, fmt::format("could not switch to WAL (still {})", *switched)};
      } else {
        busy = switched.error();
      }
    } else {
      busy = mode.error();
    }
    if (!is_busy(busy.code)) return tl::unexpected(busy);
    if (Clock::now() >= deadline) return tl::unexpected(busy);
    notice.still_waiting();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

/// Refuses a database whose file, or one of the files SQLite keeps beside it, exists but is
/// not a regular file. SQLite opens a rollback journal read-only to see whether it is hot,
/// and that open waits for ever on a named pipe; a link, directory or device is no journal
/// either. Missing files are fine: SQLite creates them.
tl::expected<void, DbError> check_plain_files(const std::filesystem::path& file) {
  auto unplain = first_unplain_file(file);
  if (!unplain) return tl::unexpected(unplain.error());
  if (*unplain) {
    return tl::unexpected(
        DbError{SQLITE_CANTOPEN, fmt::format("{} is not a regular file", (*unplain)->name)});
  }
  return {};
}

DbError error_of(sqlite3* db, int code) {
  if ((code & 0xFF) == SQLITE_INTERRUPT) {
    return DbError{code, fmt::format("stopped after running for {} ms", statement_limit().count())};
  }
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return DbError{code, msg != nullptr ? msg : "unknown error"};
}

}  // namespace

tl::expected<std::optional<UnplainFile>, DbError> first_unplain_file(
    const std::filesystem::path& file) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string name = platform::utf8_of(file) + suffix;
    auto kind = platform::entry_kind(platform::path_from_utf8(name));
    if (!kind) {
      return tl::unexpected(DbError{
          SQLITE_CANTOPEN, fmt::format("cannot examine {}: {}", name, kind.error().message())});
    }
    if (*kind != platform::EntryKind::Missing && *kind != platform::EntryKind::Regular) {
      return UnplainFile{std::move(name), *kind};
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds statement_limit() {
  return g_statement_limit;
}

ScopedStatementLimit::ScopedStatementLimit(std::chrono::milliseconds limit)
    : previous_(g_statement_limit) {
  g_statement_limit = limit;
}

ScopedStatementLimit::~ScopedStatementLimit() {
  g_statement_limit = previous_;
}

StepDeadlineScope::StepDeadlineScope(StepDeadline* deadline) : deadline_(deadline) {
  if (deadline_ != nullptr) deadline_->at = std::chrono::steady_clock::now() + statement_limit();
}

StepDeadlineScope::~StepDeadlineScope() {
  if (deadline_ != nullptr) deadline_->at = std::chrono::steady_clock::time_point::max();
}

std::string DbError::text() const {
  return fmt::format("{} (sqlite code {})", message, code);
}

bool is_busy(int code) {
  return (code & 0xFF) == SQLITE_BUSY || (code & 0xFF) == SQLITE_LOCKED;
}

DbError Statement::error(int code) const {
  return error_of(db_, code);
}

tl::expected<void, DbError> Statement::bind_text(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

tl::expected<void, DbError> Statement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  if (rc != SQLITE_OK) return tl::unexpected(error(rc));
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
}

tl::expected<bool, DbError> Statement::step() {
  StepDeadlineScope limit(deadline_.get());
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(error(rc));
}

tl::expected<void, DbError> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return tl::unexpected(more.error());
    if (!*more) return {};
  }
}

int Statement::column_type(int index) const {
  return sqlite3_column_type(stmt_.get(), index);
}

std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(stmt_.get(), index);
}

std::string Statement::column_bytes(int index) const {
  const auto* data = sqlite3_column_blob(stmt_.get(), index);
  int size = sqlite3_column_bytes(stmt_.get(), index);
  if (data == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::optional<std::int64_t> Statement::column_integer(int index) const {
  if (column_type(index) != SQLITE_INTEGER) return std::nullopt;
  return column_int64(index);
}

std::optional<std::string> Statement::column_text(int index, std::size_t limit) const {
  if (column_type(index) != SQLITE_TEXT) return std::nullopt;
  if (static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), index)) > limit) {
    return std::nullopt;
  }
  return column_bytes(index);
}

tl::expected<Database, DbError> Database::open(const std::filesystem::path& file, bool create,
                                               int busy_timeout_ms) {
  if (auto plain = check_plain_files(file); !plain) return tl::unexpected(plain.error());
  // Made readable by its owner only before SQLite sees it: SQLite would make it readable by
  // everyone (as the umask allows), and it gives the journal files beside it the mode of
  // the database. What cannot be made here, SQLite reports below.
  if (create) (void)platform::create_private_file(file);
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (create) flags |= SQLITE_OPEN_CREATE;
  // SQLite takes file names as UTF-8 on every system.
  return open_named(platform::utf8_of(file), flags, file, busy_timeout_ms);
}

tl::expected<Database, DbError> Database::open_unchanging(const std::filesystem::path& file) {
  // Only a URI names a file immutable. Its path is the file's own, with the three characters
  // a URI gives a meaning escaped; one that starts with a slash gets an empty authority in
  // front, so that a second slash is not read as one.
  std::string uri = "file:";
  const std::string path = platform::utf8_of(file);
  if (path.starts_with('/')) uri += "//";
  for (char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  return open_named(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, file, 0);
}

tl::expected<Database, DbError> Database::open_named(const std::string& name, int flags,
                                                     const std::filesystem::path& file,
                                                     int busy_timeout_ms) {
  // SQLite counts every allocation under a global mutex for statistics nothing here reads;
  // a short-lived process opening one database pays for that on every allocation. Set once,
  // before SQLite initialises itself on the first open.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  // A database planted as a link would make us write SQLite pages into its target.
  flags |= SQLITE_OPEN_NOFOLLOW;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Owns the handle even when it failed.
  Database db(raw, std::make_shared<StepDeadline>(),
              std::make_shared<BusyWait>(file, std::chrono::milliseconds(busy_timeout_ms)));
  if (rc != SQLITE_OK) return tl::unexpected(error_of(raw, rc));
  sqlite3_progress_handler(raw, kProgressInstructions, past_deadline, db.deadline_.get());
  // Before any statement runs, so that the pragmas themselves wait for a busy lock. No
  // `busy_timeout` pragma follows: it would put SQLite's own silent handler in its place.
  sqlite3_busy_handler(raw, on_busy, db.busy_.get());
  return db;
}

tl::expected<void, DbError> Database::exec(const char* sql) {
  StepDeadlineScope limit(deadline_.get());
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return tl::unexpected(error_of(db_.get(), rc));
  return {};
}

tl::expected<Statement, DbError> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(error_of(db_.get(), rc));
  }
  return Statement(stmt, db_.get(), deadline_);
}

tl::expected<Database, DbError> open_wal_database(const std::filesystem::path& file, bool create) {
  auto db = Database::open(file, create, kBusyTimeoutMs);
  if (!db) return db;
  if (auto r = ensure_wal(*db, file); !r) return tl::unexpected(r.error());
  return db;
}

tl::expected<ImmediateTransaction, DbError> ImmediateTransaction::begin(Database& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return tl::unexpected(r.error());
  return ImmediateTransaction(&db);
}

ImmediateTransaction::~ImmediateTransaction() {
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

tl::expected<void, DbError> ImmediateTransaction::commit() {
  auto r = db_->exec("COMMIT");
  // A failed COMMIT leaves the transaction open; the destructor rolls it back.
  if (r) db_ = nullptr;
  return r;
}

}  // namespace yav::transport
