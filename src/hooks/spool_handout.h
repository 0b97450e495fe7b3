// Hands waiting spool rows to a hook's message block: only what fits, each row once.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "hooks/message_block.h"

namespace yav::hooks {

/// What one hand-out took from a perch's spool.
struct Handout {
  /// The messages handed out, in spool order (the last may be the front part of a longer
  /// body whose rest still waits).
  std::vector<MessagePair> messages;
  /// Undelivered rows (or the rest of a row) are still waiting after this hand-out.
  bool more_waiting = false;
};

/// In one write transaction: takes the undelivered rows of `<perch>/spool.db`, deferred
/// included, in row order, and marks delivered exactly those whose messages fit one block
/// (`fit_messages`). When not even the first fits, its front part goes out and the row keeps
/// the rest of its body, so nothing is lost or handed out twice. Expired rows are purged
/// first. A perch without a spool hands out nothing and creates none.
tl::expected<Handout, std::string> hand_out_spool(const std::filesystem::path& perch);

}  // namespace yav::hooks
