// A perch's message spool: the SQLite file `<perch>/spool.db`, table `messages`.
//
// Every operation opens its own connection and closes it before returning. Drains select
// and mark their rows in one BEGIN IMMEDIATE transaction, under the spool's drain lock (an
// advisory lock on the perch directory), so each row is handed out once even when the
// listener and a hook drain at the same moment, and a drain that fails hands out nothing
// and marks nothing.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/path_lock.h"
#include "transport/sqlite_db.h"

namespace yav::transport {

/// The statement that creates the `messages` table.
extern const std::string_view kSpoolTableSql;
/// The statements that create the partial indexes on the waiting rows and on the rows with
/// a lifetime; every open runs them, so spools made before them gain them.
extern const std::array<std::string_view, 3> kSpoolIndexSql;

/// Why a spool operation failed.
struct SpoolError {
  enum class Kind {
    Io,           ///< the perch directory could not be created
    Sqlite,       ///< opening, a statement, or a lock held past the busy time-out
    InvalidId,    ///< the agent id fails the agent-id rule; nothing was touched
    InvalidText,  ///< the sender or body is not UTF-8; nothing was stored
  };
  Kind kind = Kind::Sqlite;
  int code = 0;  ///< errno or the SQLite result code
  std::string message;
  /// A one-line description for the user.
  std::string text() const;
  bool operator==(const SpoolError&) const = default;
};

/// One undelivered row as `peek_all` returns it.
struct SpoolRow {
  std::int64_t id = 0;
  std::string from_id;  ///< empty for no sender
  std::string body;
  std::int64_t created_at = 0;  ///< Unix seconds
  bool operator==(const SpoolRow&) const = default;
};

/// One drained row without the sender line.
struct SpoolMessage {
  std::string from_id;
  std::string body;
  std::int64_t created_at = 0;
  bool operator==(const SpoolMessage&) const = default;
};

/// Opens `<perch>/spool.db` (creating the perch directory and the file when missing),
/// with WAL and the busy time-out, and makes sure the table and its columns exist.
tl::expected<Database, SpoolError> open_spool_at(const std::filesystem::path& perch);

/// Takes the drain lock of the spool in `perch`, which every drain holds while it hands rows
/// out, waiting at most `wait`. Fails with `Kind::Io` and ETIMEDOUT while another holds it.
tl::expected<platform::PathLock, SpoolError> lock_spool_drain(const std::filesystem::path& perch,
                                                              std::chrono::milliseconds wait);

/// Stores one message in the spool of `perch`, then sets its `.has-messages` marker.
tl::expected<void, SpoolError> spool_message_at(const std::filesystem::path& perch,
                                                std::string_view from_id, std::string_view body);
/// `spool_message_at` on the perch directory of agent `id`.
tl::expected<void, SpoolError> spool_message(std::string_view id, std::string_view from_id,
                                             std::string_view body);
/// As `spool_message`, the row marked deferred: left to the hooks, skipped by the listener
/// (but a Psyche's, whose perch no hook serves).
tl::expected<void, SpoolError> spool_message_deferred(std::string_view id, std::string_view from_id,
                                                      std::string_view body);
/// As `spool_message_deferred` on a perch directory.
tl::expected<void, SpoolError> spool_message_deferred_at(const std::filesystem::path& perch,
                                                         std::string_view from_id,
                                                         std::string_view body);

/// Deletes the rows whose positive ttl has run out; returns how many.
tl::expected<std::int64_t, SpoolError> purge_expired(Database& db);

/// Every undelivered row, ascending id, without marking any.
tl::expected<std::vector<SpoolRow>, SpoolError> peek_all(const std::filesystem::path& perch);

/// The oldest undelivered row (deferred or not) as a drained text, marked delivered.
tl::expected<std::optional<std::string>, SpoolError> drain_one(std::string_view id);
tl::expected<std::optional<std::string>, SpoolError> drain_one_at(
    const std::filesystem::path& perch);

/// Every undelivered row, deferred included, as drained texts, all marked delivered.
tl::expected<std::vector<std::string>, SpoolError> drain_all(std::string_view id);
tl::expected<std::vector<std::string>, SpoolError> drain_all_at(const std::filesystem::path& perch);

/// The undelivered rows that are not deferred, as drained texts, all marked delivered.
tl::expected<std::vector<std::string>, SpoolError> drain_non_deferred(std::string_view id);
tl::expected<std::vector<std::string>, SpoolError> drain_non_deferred_at(
    const std::filesystem::path& perch);

/// As `drain_non_deferred`, each row as sender, body and creation time.
tl::expected<std::vector<SpoolMessage>, SpoolError> drain_non_deferred_with_metadata(
    std::string_view id);
tl::expected<std::vector<SpoolMessage>, SpoolError> drain_non_deferred_with_metadata_at(
    const std::filesystem::path& perch);

/// Marks the given rows delivered, all or none. An empty list opens nothing.
tl::expected<void, SpoolError> mark_delivered(std::string_view id,
                                              const std::vector<std::int64_t>& row_ids);
tl::expected<void, SpoolError> mark_delivered_at(const std::filesystem::path& perch,
                                                 const std::vector<std::int64_t>& row_ids);

/// How `hand_out_row_at` ended.
enum class RowHandOut {
  Done,         ///< handed on, and marked delivered
  Taken,        ///< another reader had it first: nothing was handed on
  NotHandedOn,  ///< `hand_on` failed: the row waits for the next reader
};

/// Hands on one row that a peek found, once: under the spool's drain lock and while the row
/// is still undelivered, calls `hand_on` (which prints it), and marks the row delivered only
/// when that succeeded. Whether the mark can be written is tried first, so a row whose mark
/// would fail (a full disk) is not handed on to be handed on again later.
tl::expected<RowHandOut, SpoolError> hand_out_row_at(const std::filesystem::path& perch,
                                                     std::int64_t row_id,
                                                     const std::function<bool()>& hand_on);

/// Hands out the undelivered rows of one spool in bounded batches, each row to be marked
/// delivered by its taker only once it has been handed on (printed), in the same order. It
/// holds the spool's drain lock for its life, so two drains (and the drains above) never
/// hand out one row twice; a taker that dies before marking leaves its rows undelivered.
class SpoolDrain {
 public:
  /// Rows per batch, and the body bytes after which a batch ends (it holds one row at least).
  static constexpr std::size_t kBatchRows = 64;
  static constexpr std::size_t kBatchBytes = 4 << 20;

  /// Opens the spool of `perch` and takes its drain lock, waiting at most `lock_wait`.
  /// `with_deferred` hands out deferred rows too.
  static tl::expected<SpoolDrain, SpoolError> open(const std::filesystem::path& perch,
                                                   bool with_deferred,
                                                   std::chrono::milliseconds lock_wait);

  /// The next rows after those already handed out, ascending id; empty when none is left.
  tl::expected<std::vector<SpoolRow>, SpoolError> next_batch();
  /// Marks one handed-out row delivered.
  tl::expected<void, SpoolError> mark(std::int64_t row_id);
  /// Writes the row of `row_id` as `mark` would, leaving it as it is: whether a mark can be
  /// written now (a full disk cannot take one).
  tl::expected<void, SpoolError> try_mark(std::int64_t row_id);

 private:
  SpoolDrain(platform::PathLock lock, Database db, bool with_deferred)
      : lock_(std::move(lock)), db_(std::move(db)), with_deferred_(with_deferred) {}
  platform::PathLock lock_;
  Database db_;
  bool with_deferred_ = false;
  // Ids are whatever the file holds, so the first batch starts below every one of them.
  std::int64_t after_ = INT64_MIN;
};

/// Undelivered, unexpired rows of agent `id`, deferred included (creates an empty spool
/// when there is none).
tl::expected<std::int64_t, SpoolError> pending_count(std::string_view id);
/// As `pending_count`, deferred rows left out.
tl::expected<std::int64_t, SpoolError> pending_count_non_deferred(std::string_view id);
/// `pending_count` of the spool in `perch`, creating nothing: a perch without `spool.db`
/// has 0 pending.
tl::expected<std::int64_t, SpoolError> pending_count_existing_at(
    const std::filesystem::path& perch);

/// Which kinds of undelivered rows wait in a spool.
struct WaitingRows {
  bool direct = false;    ///< rows that are not deferred: the listener's
  bool deferred = false;  ///< deferred rows, left to the hooks (a Psyche's listener takes them)
  bool operator==(const WaitingRows&) const = default;
};

/// What waits in the spool of `perch`, creating nothing (a perch without `spool.db` has
/// nothing waiting). Two look-ups in the partial indexes: as cheap with a hundred thousand
/// rows waiting as with none.
tl::expected<WaitingRows, SpoolError> waiting_existing_at(const std::filesystem::path& perch);
/// What waits among the rows with an id above `after` (rows stored after a reader looked:
/// few), on an open connection to a spool.
tl::expected<WaitingRows, SpoolError> waiting_after(Database& db, std::int64_t after);

/// The drained text of a row: "__REPLY_TO__:{from_id}\n{body}", or the body alone.
std::string drained_text(std::string_view from_id, std::string_view body);

/// The greatest row id in the spool of `perch`; 0 when it has no spool or no row. Creates
/// nothing. Ids only grow, so every row stored after this look has a greater one.
tl::expected<std::int64_t, SpoolError> last_row_id_existing_at(const std::filesystem::path& perch);

/// The undelivered rows from `from_id` in the spool of `perch`, deferred ones too, ascending
/// id, without marking any; none when the perch has no spool, which is not created.
tl::expected<std::vector<SpoolRow>, SpoolError> peek_from_existing_at(
    const std::filesystem::path& perch, std::string_view from_id);

}  // namespace yav::transport
