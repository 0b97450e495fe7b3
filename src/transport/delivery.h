// Delivery of one message to the perch of a target id: one wake frame to its listener, or
// a row of its spool when the listener cannot be reached.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/wait_set.h"

namespace yav::transport {

/// How long a sender waits for the listener's connection.
inline constexpr std::chrono::milliseconds kConnectTimeout{2000};
/// How long a sender gives the frame write once connected; a listener that takes no more
/// than this leaves the message to the spool.
inline constexpr std::chrono::milliseconds kFrameWriteLimit{5000};
/// How long a sender waits, after its whole frame, for the listener to say it took the
/// message (its orderly close); without that answer the message goes to the spool, held
/// until the listener says whether it showed it.
inline constexpr std::chrono::milliseconds kTakenWait{5000};
/// How long a sender, or a listener at its end, goes on trying to record an unconfirmed frame
/// in a spool that another process keeps locked past the busy time-out. A listener that is not
/// ending tries again for as long as it lives.
inline constexpr std::chrono::seconds kSettleRetryLimit{60};

/// Tests only: a folder through which a test holds both ends of a frame at the moment that
/// matters to it, whatever the machine's speed. A sender's wait for the listener's answer then
/// ends only once the file "sender-go" exists there (or the answer comes); a listener that
/// looked at its sender and found it waiting writes "listener-looked" there and goes on
/// (shows or keeps the message) only once "listener-go" exists, removing both then. While
/// "kept-hold" exists, a listener or ring that kept a frame in its spool writes "kept-looked"
/// and answers its sender only once "kept-go" exists; while "shown-hold" exists, a listener
/// that showed a frame writes "shown-looked" and goes on to its next pass only once
/// "shown-go" exists. The gate is harmless in a user's hands: no hold outlasts
/// `kFrameGateLimit`, and a listener's stop signals end its hold at once.
inline constexpr const char* kFrameGateEnv = "YAV_TEST_FRAME_GATE";
/// The longest a hold at the test gate lasts.
inline constexpr std::chrono::seconds kFrameGateLimit{120};

/// A listener's side of the test gate above; returns at once when it is not set, when `stop`
/// fires, and at `until`.
void hold_at_frame_gate(const platform::Interrupt& stop = {},
                        std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
/// The hold of the test gate between a kept frame's spool row and its answer.
void hold_after_keep_at_frame_gate();
/// The hold of the test gate between a shown frame's answer and the listener's next pass.
void hold_after_show_at_frame_gate(
    const platform::Interrupt& stop = {},
    std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

/// Which road a delivered message took.
enum class DeliveryRoute {
  Live,     ///< taken by the listener: printed, or kept in its spool
  Spooled,  ///< stored in the target perch's spool
  /// Written whole to the listener, which did not confirm it in time: stored in the spool, held
  /// there until the listener settles it, so that it is shown once, live or from the spool.
  Unconfirmed,
};

/// Why a message was not delivered. Nothing was stored; only a frame its listener did not
/// confirm (`SpoolFailed`, as its message says) may still be shown by that listener.
struct DeliveryError {
  enum class Kind {
    InvalidId,    ///< the target or sender fails the agent-id rule
    TooLarge,     ///< the frame would exceed the 16 MiB limit
    InvalidText,  ///< the body is not UTF-8
    SpoolFailed,  ///< the spool write failed: the listener did not take the message, or did
                  ///< not confirm it and it could not be recorded
  };
  Kind kind = Kind::SpoolFailed;
  std::string message;  ///< one line for the user
};

/// The TOO_LARGE text for a body of `size` bytes from `from` (empty for none); `more` when
/// the body was only read up to `size` bytes and holds more. The limit is on the frame; the
/// text speaks of the body the sender wrote.
std::string too_large_message(std::string_view from, std::uint64_t size, bool more = false);

/// Delivers `body` to `target` with `from` as its sender (empty for none): through the
/// registry and one frame when the row's process is this home's listener of the target, the
/// socket connected to is this user's, and the listener takes the frame; else into the
/// target's spool. A registry row whose process is seen to be another (or gone) is removed
/// before any connection is tried. A message the listener took is never spooled as well.
tl::expected<DeliveryRoute, DeliveryError> deliver_body(std::string_view target,
                                                        std::string_view from,
                                                        std::string_view body);

/// `deliver_body` without a sender.
tl::expected<DeliveryRoute, DeliveryError> deliver_body_anonymous(std::string_view target,
                                                                  std::string_view body);

/// Stores `body` in the target's spool as a deferred row, without touching the registry or
/// the listener (the hooks deliver it).
tl::expected<void, DeliveryError> deliver_deferred(std::string_view target, std::string_view from,
                                                   std::string_view body);

}  // namespace yav::transport
