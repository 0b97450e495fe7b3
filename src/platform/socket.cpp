/*
 * Holds the socket code both systems share: the listener's printed address, probing many addresses
 * in slices, a test hook that makes peer-user questions fail, and parsing of "host:port" text. The
 * sockets themselves and each slice's probes come from the backend.
 */
#include "platform/socket.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>

#include "platform/backend.h"

// What both systems share; the sockets themselves are the backend's.
namespace yav::platform {

std::string TcpListener::address() const {
  return fmt::format("127.0.0.1:{}", port_);
}

std::vector<bool> probe_connect_all(const std::vector<std::string>& addresses,
                                    std::chrono::milliseconds timeout) {
  std::vector<bool> accepted(addresses.size(), false);
  // Sockets are a limited resource: a very long list is probed in slices, each slice with
  // the whole time-out.
  constexpr std::size_t kSlice = 256;
  for (std::size_t first = 0; first < addresses.size(); first += kSlice) {
    const std::size_t last = std::min(addresses.size(), first + kSlice);
    // Each slice gets its own deadline, so 600 addresses take up to three time-outs (slices of
    // 256, 256 and 88). A negative time-out is clamped to zero, which makes the deadline now.
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    backend::probe_connect_slice(addresses, first, last, deadline, accepted);
  }
  return accepted;
}

namespace {

// Points at the error of the living PeerUserQuestionFails, or is null. Its constructor sets this
// and its destructor clears it, so only one may live at a time.
std::atomic<const SocketError*> g_peer_user_failure{nullptr};

}  // namespace

tl::expected<std::string, SocketError> loopback_peer_user(NativeSocket socket) {
  // The error is copied out, so the caller's copy does not depend on the object's lifetime.
  if (const SocketError* failure = g_peer_user_failure.load()) return tl::unexpected(*failure);
  return backend::peer_user(socket);
}

PeerUserQuestionFails::PeerUserQuestionFails(SocketError error) : error_(std::move(error)) {
  g_peer_user_failure.store(&error_);
}

PeerUserQuestionFails::~PeerUserQuestionFails() {
  g_peer_user_failure.store(nullptr);
}

std::optional<std::pair<std::string, std::uint16_t>> backend::split_host_port(
    std::string_view address) {
  // The last colon splits, so "a:b:80" gives host "a:b" and port 80, and ":80" gives an empty
  // host.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port_text = address.substr(colon + 1);
  // At most five digits keeps from_chars within an unsigned; "99999" still parses and is refused
  // below.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned port = 0;
  std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Port 0 and values above 65535, such as "70000", give none.
  if (port == 0 || port > 65535) return std::nullopt;
  return std::pair(std::string(address.substr(0, colon)), static_cast<std::uint16_t>(port));
}

}  // namespace yav::platform
