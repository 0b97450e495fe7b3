// The wake frame: a 4-byte big-endian payload length, then the payload as UTF-8 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/unique_socket.h"

namespace yav::transport {

/// The largest payload a frame may carry, in bytes (16 MiB, inclusive).
inline constexpr std::uint32_t kMaxFramePayload = 16'777'216;

/// How long a reader gives one connection to deliver its whole frame. A peer that stalls
/// longer is dropped, so it cannot hold the listener.
inline constexpr std::chrono::milliseconds kFrameReadLimit{2000};

/// Why a frame could not be written or read.
struct FrameError {
  enum class Kind {
    Io,           ///< the socket call failed
    Closed,       ///< the peer closed before the frame was complete
    TimedOut,     ///< the deadline passed before the frame was complete
    TooLarge,     ///< the payload exceeds kMaxFramePayload
    InvalidUtf8,  ///< the payload is not UTF-8
  };
  Kind kind = Kind::Io;
  std::string message;  ///< e.g. "Message too large: 16777217 bytes"
};

/// The payload a writer sends: "__REPLY_TO__:{reply_to}\n{body}\n", or "{body}\n" when
/// `reply_to` is empty. Inbox files hold the same text.
std::string compose_payload(std::string_view reply_to, std::string_view body);

/// True when `body` begins with the sender marker, so that sent without a sender it would
/// be read as a message from whoever it names. Commands refuse such a body from a user
/// when they have no sender to send it with.
bool names_a_sender(std::string_view body);

/// The payload length of `compose_payload(reply_to, body)`, without building it.
std::uint64_t payload_size(std::string_view reply_to, std::string_view body);

/// The whole frame for an already composed payload: the 4 length bytes, then the payload.
/// The caller checks the size limit first.
std::string encode_frame(std::string_view payload);

/// The key both ends know a frame on the live road by, without a byte of it on the wire:
/// its connection's `frame_link` and a digest of the payload,
/// "{listener port}:{sender port}:{16 hex digits}". The two ports alone name the connection
/// while it is open.
std::string frame_key(std::string_view link, std::string_view payload);
/// The connection part of a frame key: "{listener port}:{sender port}".
std::string frame_link(std::uint16_t listener_port, std::uint16_t sender_port);
/// The connection part of `key`; the key itself when it has no digest.
std::string_view link_of_key(std::string_view key);

/// Composes the payload and sends the frame on `socket` before `deadline`. A payload above the
/// limit is refused before anything is sent ("Message too large: {N} bytes").
tl::expected<void, FrameError> write_frame(platform::NativeSocket socket, std::string_view reply_to,
                                           std::string_view body,
                                           std::chrono::steady_clock::time_point deadline);

/// Reads one frame from `socket`, all of it before `deadline`, and returns its payload
/// unchanged. A length above the limit is refused before any payload byte is read; a
/// payload that is not UTF-8 is refused.
tl::expected<std::string, FrameError> read_frame(platform::NativeSocket socket,
                                                 std::chrono::steady_clock::time_point deadline);

}  // namespace yav::transport
