// Loopback TCP: a listener on 127.0.0.1 with a system-chosen port, connects with a time-out,
// and whole reads and writes with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/fd.h"

namespace yav::platform {

/// A socket error: the failing call and its errno text.
struct SocketError {
  std::string message;
  int code = 0;  ///< errno, 0 when the error is ours (time-out, closed peer)
  bool timed_out = false;
  /// `loopback_peer_uid` only: no process holds the peer's socket any more.
  bool peer_gone = false;
};

/// A listening TCP socket on 127.0.0.1 (close-on-exec).
class TcpListener {
 public:
  /// Binds 127.0.0.1 on a port the system chooses and listens.
  static tl::expected<TcpListener, SocketError> bind_loopback(int backlog = 128);

  std::uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>"
  std::string address() const;
  int fd() const { return fd_.get(); }

  /// Waits up to `timeout` for a connection; none when none came in time.
  tl::expected<std::optional<UniqueFd>, SocketError> accept_for(std::chrono::milliseconds timeout);

  /// Takes a connection that is already queued, without waiting; none when the queue is empty.
  tl::expected<std::optional<UniqueFd>, SocketError> accept_now();

 private:
  TcpListener(UniqueFd fd, std::uint16_t port) : fd_(std::move(fd)), port_(port) {}
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

/// True when `address` is "<ipv4>:<port>" with an address of the loopback network
/// 127.0.0.0/8 and a port from 1 to 65535: one that never leaves this machine.
bool is_loopback_address(std::string_view address);

/// Connects to "<ipv4>:<port>" (a loopback address in practice) within `timeout`.
tl::expected<UniqueFd, SocketError> connect_tcp(std::string_view address,
                                                std::chrono::milliseconds timeout);

/// Writes all of `data` (MSG_NOSIGNAL: a closed peer is an error, never a signal).
tl::expected<void, SocketError> send_all(int fd, std::string_view data,
                                         std::chrono::steady_clock::time_point deadline);

/// Ends our sending half: the peer reads end-of-stream, and can still answer.
tl::expected<void, SocketError> shutdown_write(int fd);

/// Waits until the peer closes its side in order (end of stream) before `deadline`,
/// discarding anything it sends first. A reset is an error; the deadline a time-out error.
tl::expected<void, SocketError> wait_orderly_close(int fd,
                                                   std::chrono::steady_clock::time_point deadline);

/// Closes `fd` with a reset instead of an orderly close, so the peer learns that nothing
/// it sent was taken.
void close_with_reset(UniqueFd fd);

/// True when the peer has reset the connection (an orderly close of its sending half is
/// not a reset).
bool peer_reset(int fd);

/// Reads exactly `size` bytes before `deadline`. A peer that closes early is an error.
tl::expected<std::string, SocketError> recv_exact(int fd, std::size_t size,
                                                  std::chrono::steady_clock::time_point deadline);

/// The user owning the other end of an accepted loopback connection: the kernel is asked
/// about that one socket (sock_diag, matched by the connection's exact addresses and
/// ports), so the cost does not grow with the machine's connections. An error when the
/// kernel cannot tell, or when no process holds the peer's socket any more (it was
/// closed, and a closed socket no longer has a known owner).
/// A Windows build needs its own: the owning pid of the connection's row in
/// GetExtendedTcpTable, then that process's token.
tl::expected<std::uint32_t, SocketError> loopback_peer_uid(int fd);

/// Tries a connection to every address at once, closing each as soon as it is made; true
/// for those that accepted before `timeout`, measured from one start for all of them (so a
/// hundred closed ports cost one time-out, not a hundred). An address that does not parse is
/// false. Never fails.
std::vector<bool> probe_connect_all(const std::vector<std::string>& addresses,
                                    std::chrono::milliseconds timeout);

}  // namespace yav::platform
