#include "transport/delivery.h"

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/own_process.h"
#include "platform/clock.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/frame_settlement.h"
#include "transport/perch_dir.h"
#include "transport/registry.h"
#include "transport/spool.h"
#include "transport/wire_frame.h"

namespace yav::transport {

namespace {

tl::unexpected<DeliveryError> refuse(DeliveryError::Kind kind, std::string message) {
  return tl::unexpected(DeliveryError{kind, std::move(message)});
}

/// Checks what would make the message undeliverable on either road, before anything is
/// created on disk.
tl::expected<void, DeliveryError> check_message(std::string_view target, std::string_view from,
                                                std::string_view body) {
  if (auto ok = base::validate_id(target); !ok) {
    return refuse(DeliveryError::Kind::InvalidId, ok.error().message());
  }
  if (!from.empty()) {
    if (auto ok = base::validate_id(from); !ok) {
      return refuse(DeliveryError::Kind::InvalidId, ok.error().message());
    }
  }
  if (auto n = payload_size(from, body); n > kMaxFramePayload) {
    return refuse(DeliveryError::Kind::TooLarge, too_large_message(from, body.size()));
  }
  if (!base::is_valid_utf8(body)) {
    return refuse(DeliveryError::Kind::InvalidText, "message is not valid UTF-8");
  }
  // A NUL would reach the reader raw inside its EVENT line.
  if (body.find('\0') != std::string_view::npos) {
    return refuse(DeliveryError::Kind::InvalidText, "message contains a NUL byte");
  }
  return {};
}

/// Removes the target's row when it names a process that is gone. True when the row names
/// a dead process (removed or not).
bool drop_if_dead(std::string_view target, std::optional<std::uint32_t> pid,
                  const std::filesystem::path& yavery) {
  if (!pid || platform::is_process_alive(*pid)) return false;
  (void)unregister(target, *pid, yavery);
  return true;
}

/// Whether the row's process is this home's listener of `target`, the only one a frame for
/// the target may go to. A listener killed without cleaning up leaves its row; its pid may
/// belong to any process since, and its port to another listener. A row whose process is
/// seen to be another is dropped; one whose process cannot be seen (a process table that
/// hides it) stays, and the message waits in the spool.
bool row_is_the_listener(std::string_view target, const ListenerRow& row,
                         const std::filesystem::path& yavery) {
  if (!row.pid) return false;
  switch (home::registry_ownership(*row.pid, home::OwnRole::Listener, target, yavery)) {
    case home::Ownership::Own:
      return true;
    case home::Ownership::Other:
      base::trace_line(
          fmt::format("deliver {}: pid {} is not its listener; row dropped", target, *row.pid));
      (void)unregister(target, *row.pid, yavery);
      return false;
    case home::Ownership::Unknown:
      base::trace_line(fmt::format("deliver {}: pid {} cannot be told", target, *row.pid));
      return false;
  }
  return false;
}

/// Whether the socket at the other end of `conn`, the one a frame would reach, is this
/// user's. It is asked of the connection itself, after the connect: a listener that died
/// just before, whose port another account bound, gets nothing. An owner that could not be
/// learnt (the question failed, or the peer is gone) gets nothing either; only where the
/// system keeps no owner to name (wine) does the row's process, already found to be the
/// target's listener, vouch alone.
bool peer_is_ours(std::string_view target, platform::NativeSocket conn) {
  auto owner = platform::loopback_peer_user(conn);
  if (owner) {
    if (*owner == platform::current_user()) return true;
    base::trace_line(
        fmt::format("deliver {}: the socket reached belongs to user {}", target, *owner));
    return false;
  }
  base::trace_line(fmt::format("deliver {}: {}", target, owner.error().message));
  return owner.error().names_no_owner;
}

bool gate_open(const std::filesystem::path& gate, std::string_view name) {
  std::error_code ec;
  return std::filesystem::exists(gate / platform::path_from_utf8(name), ec);
}

/// Waits for the listener's orderly close: at most kTakenWait, or under the test gate until
/// the test lets the wait end (and never past the gate's own limit).
tl::expected<void, platform::SocketError> wait_taken(platform::NativeSocket conn) {
  auto gate = platform::get_env_nonempty(kFrameGateEnv);
  if (!gate) return platform::wait_orderly_close(conn, platform::steady_now() + kTakenWait);
  const auto folder = platform::path_from_utf8(*gate);
  const auto limit = platform::steady_now() + kFrameGateLimit;
  for (;;) {
    auto r =
        platform::wait_orderly_close(conn, platform::steady_now() + std::chrono::milliseconds(20));
    if (r || !r.error().timed_out || gate_open(folder, "sender-go") ||
        platform::deadline_passed(limit)) {
      return r;
    }
  }
}

/// Writes `<stage>-looked` in the gate's folder and waits for `<stage>-go`, `stop` or
/// `until`, at most the gate's limit; removes both files then.
void hold_at_gate_stage(const std::filesystem::path& folder, std::string_view stage,
                        const platform::Interrupt& stop,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  const std::string go = fmt::format("{}-go", stage);
  const auto looked = folder / platform::path_from_utf8(fmt::format("{}-looked", stage));
  (void)base::atomic_write_string(looked, "");
  auto end = platform::steady_now() + kFrameGateLimit;
  if (until) end = std::min(end, *until);
  while (!gate_open(folder, go) && !stop.fired() && !platform::deadline_passed(end)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One frame at a time: the next one waits for the test again.
  std::error_code ec;
  std::filesystem::remove(looked, ec);
  std::filesystem::remove(folder / platform::path_from_utf8(go), ec);
}

/// Holds at `stage` of the test gate while "<stage>-hold" exists in its folder.
void hold_at_gate_stage_while(std::string_view stage, const platform::Interrupt& stop,
                              std::optional<std::chrono::steady_clock::time_point> until) {
  auto gate = platform::get_env_nonempty(kFrameGateEnv);
  if (!gate) return;
  const auto folder = platform::path_from_utf8(*gate);
  if (gate_open(folder, fmt::format("{}-hold", stage))) {
    hold_at_gate_stage(folder, stage, stop, until);
  }
}

/// How the live road ended.
enum class LiveEnd {
  NotTaken,  ///< the frame was not written whole, or the listener refused it: spool it
  Taken,     ///< the listener took it (or claimed it shown)
  Held,      ///< stored, held for the listener
  Stored,    ///< stored after the listener refused it
};

bool lock_held(const SpoolError& e) {
  return e.kind == SpoolError::Kind::Sqlite && is_busy(e.code);
}

/// `settle_frame_at`, tried again while another process keeps the spool locked past the busy
/// time-out, until `kSettleRetryLimit` has passed: the frame was handed over, so a plain row
/// in its place could show the message twice.
tl::expected<FrameSettled, SpoolError> settle_patiently(
    std::string_view target, const std::filesystem::path& perch, std::string_view key,
    const std::optional<ClaimsFound>& found, std::uint32_t holder, bool hold, std::string_view from,
    std::string_view body) {
  const auto limit = platform::steady_now() + kSettleRetryLimit;
  for (;;) {
    auto settled = settle_frame_at(perch, key, found, holder, hold, from, body);
    if (settled) return settled;
    base::trace_line(fmt::format("deliver {}: not settled: {}", target, settled.error().text()));
    if (!lock_held(settled.error()) || platform::deadline_passed(limit)) return settled;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

/// The live road. The sender writes its frame and waits for the listener's orderly close,
/// which comes only once the message was printed or kept, and answers it with its own
/// orderly close. A reset means the listener did not take it. No close in time leaves it
/// open whether the listener shows it yet: the sender resets (so that a listener that looks
/// later sees it gave up) and settles it in the spool, where the listener's claim or its
/// settling of the held row makes the message shown once. A settling that cannot be written
/// is an error, never a plain row that could show the message twice.
tl::expected<LiveEnd, DeliveryError> try_live(std::string_view target, std::string_view frame,
                                              std::string_view from, std::string_view body,
                                              const std::filesystem::path& perch) {
  auto yavery = home::yavery_dir();
  auto row = lookup_listener(target, yavery);
  if (!row) return LiveEnd::NotTaken;
  // Listeners bind loopback only: a row naming any other address was not written by one,
  // so it is unusable and left alone, like a row whose address does not parse.
  if (!row->address || !platform::is_loopback_address(*row->address)) return LiveEnd::NotTaken;
  if (!row_is_the_listener(target, *row, yavery)) return LiveEnd::NotTaken;
  auto conn = platform::connect_tcp(*row->address, kConnectTimeout);
  if (!conn) {
    drop_if_dead(target, lookup_pid(target, yavery), yavery);
    return LiveEnd::NotTaken;
  }
  if (!peer_is_ours(target, conn->get())) {
    platform::close_with_reset(std::move(*conn));
    return LiveEnd::NotTaken;
  }
  const auto local = platform::local_port(conn->get());
  const auto remote = platform::peer_port(conn->get());
  std::string key;
  std::optional<ClaimsFound> found;
  if (local && remote) {
    key = frame_key(frame_link(*remote, *local), frame.substr(4));
    // Read before the frame is written: a claim on this key there now was made for an earlier
    // connection of these same ports. Nothing but the claims' own numbers and values is
    // compared, so the two ends' clocks need not agree. Claims that cannot be read leave
    // `found` empty, and then none is taken.
    auto read = claims_existing_at(perch, key);
    if (read) {
      found = *read;
    } else {
      base::trace_line(fmt::format("deliver {}: claims not read: {}", target, read.error().text()));
    }
  }
  if (auto sent = platform::send_all(conn->get(), frame, platform::steady_now() + kFrameWriteLimit);
      !sent) {
    // Not whole: the listener never takes a frame without its last byte.
    base::trace_line(fmt::format("deliver {}: not written: {}", target, sent.error().message));
    platform::close_with_reset(std::move(*conn));
    return LiveEnd::NotTaken;
  }
  auto taken = wait_taken(conn->get());
  if (taken) return LiveEnd::Taken;  // our own orderly close answers the listener's
  const auto& e = taken.error();
  const bool refused = !e.timed_out && (e.code == ECONNRESET || e.code == ECONNABORTED);
  base::trace_line(fmt::format("deliver {}: not confirmed: {}", target, e.message));
  // A listener that looks later must see that this sender gave up.
  platform::close_with_reset(std::move(*conn));
  if (key.empty() || !row->pid) {
    // Without the frame's key nothing can be settled with the listener: a listener that
    // reset took nothing; otherwise hold nothing back (as a sender of before did).
    return LiveEnd::NotTaken;
  }
  auto settled = settle_patiently(target, perch, key, found, *row->pid, !refused, from, body);
  if (!settled) {
    // No plain row in its place: a listener handed the frame may show it, and one that refused
    // it may have kept it with a claim, which only the settling reads.
    if (refused) {
      return refuse(DeliveryError::Kind::SpoolFailed,
                    fmt::format("message to {} not delivered: its listener did not take it and {}",
                                target, settled.error().text()));
    }
    return refuse(DeliveryError::Kind::SpoolFailed,
                  fmt::format("message to {} not confirmed: its listener was handed the whole "
                              "message but did not confirm it in time, and it could not be "
                              "recorded in its spool ({}); it is shown once or not at all",
                              target, settled.error().text()));
  }
  switch (*settled) {
    case FrameSettled::Shown:
      return LiveEnd::Taken;
    case FrameSettled::Held:
      return LiveEnd::Held;
    case FrameSettled::Stored:
      return LiveEnd::Stored;
  }
  return LiveEnd::NotTaken;
}

tl::expected<DeliveryRoute, DeliveryError> spool_fallback(std::string_view target,
                                                          const std::filesystem::path& perch,
                                                          std::string_view from,
                                                          std::string_view body) {
  auto stored = spool_message_at(perch, from, body);
  if (!stored) {
    return refuse(DeliveryError::Kind::SpoolFailed,
                  fmt::format("message to {} not delivered: listener unreachable and {}", target,
                              stored.error().text()));
  }
  return DeliveryRoute::Spooled;
}

}  // namespace

void hold_at_frame_gate(const platform::Interrupt& stop,
                        std::optional<std::chrono::steady_clock::time_point> until) {
  auto gate = platform::get_env_nonempty(kFrameGateEnv);
  if (!gate) return;
  hold_at_gate_stage(platform::path_from_utf8(*gate), "listener", stop, until);
}

void hold_after_keep_at_frame_gate() {
  hold_at_gate_stage_while("kept", {}, std::nullopt);
}

void hold_after_show_at_frame_gate(const platform::Interrupt& stop,
                                   std::optional<std::chrono::steady_clock::time_point> until) {
  hold_at_gate_stage_while("shown", stop, until);
}

std::string too_large_message(std::string_view from, std::uint64_t size, bool more) {
  return fmt::format("Message too large: {}{} bytes (the limit is {} bytes)",
                     more ? "more than " : "", size, kMaxFramePayload - payload_size(from, ""));
}

tl::expected<DeliveryRoute, DeliveryError> deliver_body(std::string_view target,
                                                        std::string_view from,
                                                        std::string_view body) {
  if (auto ok = check_message(target, from, body); !ok) return tl::unexpected(ok.error());
  auto perch = perch_dir_for(target);
  if (!perch) return refuse(DeliveryError::Kind::InvalidId, perch.error().message());
  // Built before connecting, so the listener gets the whole frame right after the connect.
  const std::string frame = encode_frame(compose_payload(from, body));
  auto live = try_live(target, frame, from, body, *perch);
  if (!live) return tl::unexpected(live.error());
  switch (*live) {
    case LiveEnd::Taken:
      return DeliveryRoute::Live;
    case LiveEnd::Held:
      return DeliveryRoute::Unconfirmed;
    case LiveEnd::Stored:
      return DeliveryRoute::Spooled;
    case LiveEnd::NotTaken:
      break;
  }
  return spool_fallback(target, *perch, from, body);
}

tl::expected<DeliveryRoute, DeliveryError> deliver_body_anonymous(std::string_view target,
                                                                  std::string_view body) {
  return deliver_body(target, "", body);
}

tl::expected<void, DeliveryError> deliver_deferred(std::string_view target, std::string_view from,
                                                   std::string_view body) {
  if (auto ok = check_message(target, from, body); !ok) return tl::unexpected(ok.error());
  auto perch = perch_dir_for(target);
  if (!perch) return refuse(DeliveryError::Kind::InvalidId, perch.error().message());
  auto stored = spool_message_deferred_at(*perch, from, body);
  if (!stored) {
    return refuse(DeliveryError::Kind::SpoolFailed,
                  fmt::format("message to {} not stored: {}", target, stored.error().text()));
  }
  return {};
}

}  // namespace yav::transport
