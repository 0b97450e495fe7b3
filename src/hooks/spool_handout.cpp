#include "hooks/spool_handout.h"

#include <sqlite3.h>

#include <cstdint>
#include <system_error>

#include "platform/clock.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"
#include "transport/wire_frame.h"

namespace yav::hooks {

namespace fs = std::filesystem;
using transport::Database;
using transport::DbError;
using transport::ImmediateTransaction;

namespace {

constexpr std::string_view kPurgeSql =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kSelectSql =
    "SELECT id, from_id, body FROM messages WHERE delivered = 0 ORDER BY id ASC";
constexpr std::string_view kMarkSql = "UPDATE messages SET delivered = 1 WHERE id = ?1";
constexpr std::string_view kKeepRestSql = "UPDATE messages SET body = ?2 WHERE id = ?1";

tl::unexpected<std::string> fail(const DbError& e) {
  return tl::unexpected(e.text());
}

}  // namespace

tl::expected<Handout, std::string> hand_out_spool(const fs::path& perch) {
  Handout out;
  std::error_code ec;
  if (!fs::exists(perch / "spool.db", ec)) return out;
  auto db = transport::open_spool_at(perch);
  if (!db) return tl::unexpected(db.error().text());
  // As the listener's drain: a hand-out lost to a power cut is handed out again, never lost,
  // so its commit need not wait for the disk.
  (void)db->exec("PRAGMA synchronous=NORMAL");
  sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  auto tx = ImmediateTransaction::begin(*db);
  if (!tx) return fail(tx.error());
  {
    auto purge = db->prepare(kPurgeSql);
    if (!purge) return fail(purge.error());
    if (auto r = purge->bind_int64(1, platform::unix_now()); !r) return fail(r.error());
    if (auto r = purge->run(); !r) return fail(r.error());
  }
  std::vector<std::int64_t> ids;
  std::vector<MessagePair> waiting;
  // Rows are read only until they are more than one block can hold: a row past that point
  // cannot go out now, so a spool full of large messages is never all held in memory.
  bool unread_rows = false;
  {
    auto select = db->prepare(kSelectSql);
    if (!select) return fail(select.error());
    std::size_t bytes = 0;
    for (;;) {
      auto row = select->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      // A row no sender could have stored (larger than a message, or not text) is passed
      // over uncopied and left as it is, as the listener leaves it.
      auto from = select->column_text(1, transport::kMaxFramePayload);
      auto body = select->column_text(2, transport::kMaxFramePayload);
      if (!from || !body) continue;
      ids.push_back(select->column_int64(0));
      waiting.push_back({std::move(*from), std::move(*body)});
      bytes += waiting.back().from.size() + waiting.back().body.size();
      if (bytes > kMessageBlockCap) {
        unread_rows = true;
        break;
      }
    }
  }
  if (waiting.empty()) return out;
  const Fit fit = fit_messages(waiting);
  auto mark = db->prepare(kMarkSql);
  if (!mark) return fail(mark.error());
  for (std::size_t i = 0; i < fit.whole; ++i) {
    mark->reset();
    if (auto r = mark->bind_int64(1, ids[i]); !r) return fail(r.error());
    if (auto r = mark->run(); !r) return fail(r.error());
    out.messages.push_back(std::move(waiting[i]));
  }
  if (fit.first_body_bytes > 0) {
    MessagePair& first = waiting.front();
    auto keep = db->prepare(kKeepRestSql);
    if (!keep) return fail(keep.error());
    if (auto r = keep->bind_int64(1, ids.front()); !r) return fail(r.error());
    if (auto r = keep->bind_text(2, std::string_view(first.body).substr(fit.first_body_bytes));
        !r) {
      return fail(r.error());
    }
    if (auto r = keep->run(); !r) return fail(r.error());
    out.messages.push_back({first.from, first.body.substr(0, fit.first_body_bytes)});
  }
  if (auto r = tx->commit(); !r) return fail(r.error());
  out.more_waiting = fit.whole < waiting.size() || unread_rows;
  return out;
}

}  // namespace yav::hooks
