/*
 * Builds, sends and reads length-prefixed text frames over a socket. A writer's reply_to and body
 * become one payload in compose_payload, whose length payload_size predicts so that write_frame
 * can refuse an oversized message before building it. encode_frame then puts the 4-byte big-endian
 * length in front, and read_frame undoes this: header, limit check, payload, UTF-8 check.
 * from_socket turns socket failures into FrameError kinds. frame_key and link_of_key build and
 * split an identifier made from the connection's two ports and a digest of the payload.
 */
#include "transport/wire_frame.h"

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/socket.h"

namespace yav::transport {

namespace {

constexpr std::string_view kReplyToMarker = "__REPLY_TO__:";

// Order matters: a timeout is reported as TimedOut even when its code is 0, and only a non-timeout
// with code 0 counts as the peer closing.
FrameError from_socket(const platform::SocketError& e) {
  if (e.timed_out) return {FrameError::Kind::TimedOut, e.message};
  if (e.code == 0) return {FrameError::Kind::Closed, e.message};
  return {FrameError::Kind::Io, e.message};
}

FrameError too_large(std::uint64_t n) {
  return {FrameError::Kind::TooLarge, fmt::format("Message too large: {} bytes", n)};
}

}  // namespace

bool names_a_sender(std::string_view body) {
  return body.starts_with(kReplyToMarker);
}

std::uint64_t payload_size(std::string_view reply_to, std::string_view body) {
  // The sum is 64-bit, so it cannot wrap before the limit check. Example: body "hi" with no
  // reply_to gives 3 ("hi\n"); reply_to "ab" adds 13 + 2 + 1, for 19.
  std::uint64_t n = body.size() + 1;
  if (!reply_to.empty()) n += kReplyToMarker.size() + reply_to.size() + 1;
  return n;
}

std::string compose_payload(std::string_view reply_to, std::string_view body) {
  std::string out;
  // The exact size is reserved, so the appends below do not reallocate.
  out.reserve(payload_size(reply_to, body));
  if (!reply_to.empty()) {
    out.append(kReplyToMarker);
    out.append(reply_to);
    out.push_back('\n');
  }
  out.append(body);
  out.push_back('\n');
  return out;
}

std::string frame_link(std::uint16_t listener_port, std::uint16_t sender_port) {
  return fmt::format("{}:{}", listener_port, sender_port);
}

std::string frame_key(std::string_view link, std::string_view payload) {
  // FNV-1a: the ports already tell apart every frame of one moment; the digest only keeps a
  // later connection that happens to get the same two ports from passing for this one.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (unsigned char c : payload) {
    digest ^= c;
    digest *= 0x100000001b3ULL;
  }
  return fmt::format("{}:{:016x}", link, digest);
}

std::string_view link_of_key(std::string_view key) {
  const auto last = key.rfind(':');
  // With no colon, or only one (a bare link such as "80:81"), the key comes back whole; otherwise
  // it is cut at the last colon, so "80:81:<digest>" gives "80:81".
  if (last == std::string_view::npos || key.find(':') == last) return key;
  return key.substr(0, last);
}

std::string encode_frame(std::string_view payload) {
  // Precondition: the payload is within kMaxFramePayload; the cast keeps only the low 32 bits of
  // the size.
  auto n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  out.reserve(4 + payload.size());
  // Most significant byte first: a 300-byte payload gets the header 00 00 01 2C.
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(payload);
  return out;
}

tl::expected<void, FrameError> write_frame(platform::NativeSocket fd, std::string_view reply_to,
                                           std::string_view body,
                                           std::chrono::steady_clock::time_point deadline) {
  // The reader refuses anything larger, so sending it would only lose the message.
  if (auto n = payload_size(reply_to, body); n > kMaxFramePayload) {
    return tl::unexpected(too_large(n));
  }
  auto sent = platform::send_all(fd, encode_frame(compose_payload(reply_to, body)), deadline);
  if (!sent) return tl::unexpected(from_socket(sent.error()));
  return {};
}

tl::expected<std::string, FrameError> read_frame(platform::NativeSocket fd,
                                                 std::chrono::steady_clock::time_point deadline) {
  // The limit is checked between the two reads, so a huge declared length is refused before any
  // buffer for it is requested.
  auto header = platform::recv_exact(fd, 4, deadline);
  if (!header) return tl::unexpected(from_socket(header.error()));
  const auto* b = reinterpret_cast<const unsigned char*>(header->data());
  std::uint32_t n = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                    (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  if (n > kMaxFramePayload) return tl::unexpected(too_large(n));
  auto payload = platform::recv_exact(fd, n, deadline);
  if (!payload) return tl::unexpected(from_socket(payload.error()));
  // Validation runs only once the whole payload is in hand.
  if (!base::is_valid_utf8(*payload)) {
    return tl::unexpected(FrameError{FrameError::Kind::InvalidUtf8, "payload is not valid UTF-8"});
  }
  return std::move(*payload);
}

}  // namespace yav::transport
