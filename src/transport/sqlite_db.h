// A small owning wrapper over the SQLite C API: one connection, one prepared statement.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

#include "platform/fs_quiet.h"

namespace yav::transport {

/// An SQLite failure: the result code and SQLite's own message.
struct DbError {
  int code = SQLITE_ERROR;
  std::string message;
  /// "{message} (sqlite code {code})"
  std::string text() const;
};

/// True when `code` says another connection holds the lock (busy or locked).
bool is_busy(int code);

/// How long one step of a statement (or one `exec`) may run, a wait for a busy lock
/// included, before SQLite is told to stop it. Our own statements take milliseconds; only
/// a database made by hand runs longer (a view or trigger without end), and that must not
/// hold a command for ever.
inline constexpr std::chrono::milliseconds kStatementLimit{10000};

/// The limit in force: `kStatementLimit`, or that of the innermost live
/// `ScopedStatementLimit`.
std::chrono::milliseconds statement_limit();

/// While alive, statements stop after `limit`; for tests, so that they need not wait the
/// whole default. Not thread-safe.
class ScopedStatementLimit {
 public:
  explicit ScopedStatementLimit(std::chrono::milliseconds limit);
  ~ScopedStatementLimit();
  ScopedStatementLimit(const ScopedStatementLimit&) = delete;
  ScopedStatementLimit& operator=(const ScopedStatementLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

/// When the running step of a connection must stop; checked by SQLite's progress handler.
struct StepDeadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
};

/// Sets the deadline of a connection for one step and lifts it again afterwards, so calls
/// made on the raw handle are never cut short by a deadline left behind.
class StepDeadlineScope {
 public:
  explicit StepDeadlineScope(StepDeadline* deadline);
  ~StepDeadlineScope();
  StepDeadlineScope(const StepDeadlineScope&) = delete;
  StepDeadlineScope& operator=(const StepDeadlineScope&) = delete;

 private:
  StepDeadline* deadline_;
};

/// One prepared statement; finalized on destruction. Move-only.
class Statement {
 public:
  Statement() = default;

  /// Binds text to the 1-based parameter `index`.
  tl::expected<void, DbError> bind_text(int index, std::string_view value);
  /// Binds a signed 64-bit integer to the 1-based parameter `index`.
  tl::expected<void, DbError> bind_int64(int index, std::int64_t value);

  /// Makes the statement ready to run again (bindings kept until rebound).
  void reset();

  /// Runs one step: true when a row is ready, false when the statement is done.
  tl::expected<bool, DbError> step();
  /// Steps until done, ignoring rows (for statements run for their effect).
  tl::expected<void, DbError> run();

  /// The storage class of column `index` of the current row (SQLITE_INTEGER, ...).
  int column_type(int index) const;
  std::int64_t column_int64(int index) const;
  /// The column's bytes as stored; only meaningful for SQLITE_TEXT columns.
  std::string column_bytes(int index) const;
  /// The column as an integer; none when its storage class is not INTEGER.
  std::optional<std::int64_t> column_integer(int index) const;
  /// The column as text; none when its storage class is not TEXT or it holds more than
  /// `limit` bytes (nothing is copied then).
  std::optional<std::string> column_text(int index, std::size_t limit = SIZE_MAX) const;

 private:
  friend class Database;
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Statement(sqlite3_stmt* stmt, sqlite3* db, std::shared_ptr<StepDeadline> deadline)
      : stmt_(stmt), db_(db), deadline_(std::move(deadline)) {}
  DbError error(int code) const;

  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StepDeadline> deadline_;  // shared: a statement may outlive its Database
};

/// A connection's wait for a lock another process holds (defined with the busy handler).
struct BusyWait;

/// One connection; closed on destruction (an open transaction is rolled back). Move-only.
class Database {
 public:
  /// Opens `file` read-write with URI names and without a per-connection mutex, creating it
  /// only when `create` is set. The busy handler is installed before anything else runs: a
  /// statement waits up to `busy_timeout_ms` for another process's lock, and a wait that
  /// lasts is told once on standard error (`platform::WaitNotice`, naming `file`).
  static tl::expected<Database, DbError> open(const std::filesystem::path& file, bool create,
                                              int busy_timeout_ms);
  /// Opens `file` read-only as it stands, taking no lock and reading no write-ahead log, so
  /// that a look costs no shared memory: sound only for a file that no one writes while it is
  /// read and whose log holds nothing, which the caller makes sure of.
  static tl::expected<Database, DbError> open_unchanging(const std::filesystem::path& file);

  /// Runs one or more statements that take no parameters.
  tl::expected<void, DbError> exec(const char* sql);
  /// Prepares one statement.
  tl::expected<Statement, DbError> prepare(std::string_view sql);

  sqlite3* handle() const { return db_.get(); }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  static tl::expected<Database, DbError> open_named(const std::string& name, int flags,
                                                    const std::filesystem::path& file,
                                                    int busy_timeout_ms);
  Database(sqlite3* db, std::shared_ptr<StepDeadline> deadline, std::shared_ptr<BusyWait> busy)
      : deadline_(std::move(deadline)), busy_(std::move(busy)), db_(db) {}
  // Declared first: the handle, whose handlers point at them, closes before they go.
  std::shared_ptr<StepDeadline> deadline_;
  std::shared_ptr<BusyWait> busy_;
  std::unique_ptr<sqlite3, Closer> db_;
};

/// A file of a database that exists but is no regular file.
struct UnplainFile {
  std::string name;
  platform::EntryKind kind;
};

/// The first of `file` and the files SQLite keeps beside it (-journal, -wal, -shm) that
/// exists but is no regular file; nothing when each is a regular file or missing.
tl::expected<std::optional<UnplainFile>, DbError> first_unplain_file(
    const std::filesystem::path& file);

/// Opens a database the way both of our files are opened: busy time-out 30 s set first,
/// then WAL journal mode (switched only when the file is not in it yet, and retried within
/// the busy time-out when another process holds the file).
tl::expected<Database, DbError> open_wal_database(const std::filesystem::path& file, bool create);

/// A transaction begun with BEGIN IMMEDIATE (the write lock taken at once); rolled back on
/// destruction unless committed.
class ImmediateTransaction {
 public:
  static tl::expected<ImmediateTransaction, DbError> begin(Database& db);
  ImmediateTransaction(ImmediateTransaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)) {}
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ~ImmediateTransaction();

  tl::expected<void, DbError> commit();

 private:
  explicit ImmediateTransaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace yav::transport
