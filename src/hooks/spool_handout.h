// Hands waiting spool rows to a hook's message block: only what fits, each row once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "hooks/message_block.h"
#include "platform/path_lock.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"

namespace yav::hooks {

/// Why a hand-out took nothing.
struct HandoutError {
  /// Another drain (the listener, or a hook of a parallel tool call) holds the spool and
  /// hands the rows out itself.
  bool busy = false;
  std::string text;
};

/// The rows one hook's block takes from a perch's spool, read under the spool's drain lock
/// and marked only by `commit`: a block that never reached its reader leaves them waiting.
class SpoolHandout {
 public:
  /// Takes the drain lock of `<perch>/spool.db` (waiting at most `lock_wait`) and reads the
  /// undelivered rows, deferred included, in row order, as far as one block (`fit_messages`)
  /// can take them; when not even the first fits, its front part. Expired rows are purged
  /// first. A perch without a spool hands out nothing and creates none.
  static tl::expected<SpoolHandout, HandoutError> take(const std::filesystem::path& perch,
                                                       std::chrono::milliseconds lock_wait);

  /// The messages taken, in spool order (the last may be the front part of a longer body).
  const std::vector<MessagePair>& messages() const { return messages_; }
  /// Undelivered rows (or the rest of a row) still wait after this hand-out.
  bool more_waiting() const { return more_waiting_; }

  /// In one transaction: marks the rows taken whole delivered, and keeps the rest of a
  /// split body in its row (an informational body's rest keeps the notice marker, so every
  /// part goes out as the whole message would). The drain lock is held until then.
  tl::expected<void, std::string> commit();

  /// What waits among the rows this hand-out did not see, stored since it looked (rows it
  /// passed over, unreadable, are not counted). Still under the drain lock, so the answer
  /// is about senders only.
  tl::expected<transport::WaitingRows, std::string> waiting_since();

 private:
  SpoolHandout() = default;

  std::filesystem::path perch_;
  std::int64_t last_seen_ = INT64_MIN;  // the highest row id the select stepped over
  std::optional<platform::PathLock> lock_;
  std::optional<transport::Database> db_;
  std::vector<std::int64_t> whole_ids_;
  std::optional<std::int64_t> split_id_;
  std::string split_rest_;
  std::vector<MessagePair> messages_;
  bool more_waiting_ = false;
};

}  // namespace yav::hooks
