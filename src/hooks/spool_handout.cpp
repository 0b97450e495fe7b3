#include "hooks/spool_handout.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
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

tl::unexpected<HandoutError> fail(std::string text) {
  return tl::unexpected(HandoutError{false, std::move(text)});
}

tl::unexpected<HandoutError> fail(const DbError& e) {
  return fail(e.text());
}

}  // namespace

tl::expected<SpoolHandout, HandoutError> SpoolHandout::take(const fs::path& perch,
                                                            std::chrono::milliseconds lock_wait) {
  SpoolHandout out;
  out.perch_ = perch;
  std::error_code ec;
  if (!fs::exists(perch / "spool.db", ec)) return out;
  // The same lock as the listener's drain: without it both could hand out one row.
  auto lock = transport::lock_spool_drain(perch, lock_wait);
  if (!lock) {
    const auto& e = lock.error();
    return tl::unexpected(
        HandoutError{e.kind == transport::SpoolError::Kind::Io && e.code == ETIMEDOUT, e.text()});
  }
  out.lock_.emplace(std::move(*lock));
  auto opened = transport::open_spool_at(perch);
  if (!opened) return fail(opened.error().text());
  Database& db = out.db_.emplace(std::move(*opened));
  // As the listener's drain: a hand-out lost to a power cut is handed out again, never lost,
  // so its commit need not wait for the disk.
  (void)db.exec("PRAGMA synchronous=NORMAL");
  sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  {
    auto purge = db.prepare(kPurgeSql);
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
    auto select = db.prepare(kSelectSql);
    if (!select) return fail(select.error());
    std::size_t bytes = 0;
    for (;;) {
      auto row = select->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      out.last_seen_ = std::max(out.last_seen_, select->column_int64(0));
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
  for (std::size_t i = 0; i < fit.whole; ++i) {
    out.whole_ids_.push_back(ids[i]);
    out.messages_.push_back(std::move(waiting[i]));
  }
  if (fit.first_body_bytes > 0) {
    const MessagePair& first = waiting.front();
    const bool notice = is_informational(first.body);
    std::string rest = first.body.substr(fit.first_body_bytes);
    // The rest goes out later, perhaps by the listener: it carries the marker as the whole
    // body did, so it is treated as the same informational message.
    if (notice && !is_informational(rest)) rest.insert(0, kWorkingPerchNotice);
    out.split_id_ = ids.front();
    out.split_rest_ = std::move(rest);
    out.messages_.push_back({first.from, first.body.substr(0, fit.first_body_bytes), notice});
  }
  out.more_waiting_ = fit.whole < waiting.size() || unread_rows;
  return out;
}

tl::expected<void, std::string> SpoolHandout::commit() {
  if (!db_ || (whole_ids_.empty() && !split_id_)) return {};
  Database& db = *db_;
  auto tx = ImmediateTransaction::begin(db);
  if (!tx) return tl::unexpected(tx.error().text());
  auto mark = db.prepare(kMarkSql);
  if (!mark) return tl::unexpected(mark.error().text());
  for (std::int64_t id : whole_ids_) {
    mark->reset();
    if (auto r = mark->bind_int64(1, id); !r) return tl::unexpected(r.error().text());
    if (auto r = mark->run(); !r) return tl::unexpected(r.error().text());
  }
  if (split_id_) {
    auto keep = db.prepare(kKeepRestSql);
    if (!keep) return tl::unexpected(keep.error().text());
    if (auto r = keep->bind_int64(1, *split_id_); !r) return tl::unexpected(r.error().text());
    if (auto r = keep->bind_text(2, split_rest_); !r) return tl::unexpected(r.error().text());
    if (auto r = keep->run(); !r) return tl::unexpected(r.error().text());
  }
  if (auto r = tx->commit(); !r) return tl::unexpected(r.error().text());
  whole_ids_.clear();
  split_id_.reset();
  return {};
}

tl::expected<transport::WaitingRows, std::string> SpoolHandout::waiting_since() {
  // Without a spool when it looked, one may have been made since.
  auto waiting =
      db_ ? transport::waiting_after(*db_, last_seen_) : transport::waiting_existing_at(perch_);
  if (!waiting) return tl::unexpected(waiting.error().text());
  return *waiting;
}

}  // namespace yav::hooks
