// Loopback TCP: a listener on 127.0.0.1 with a system-chosen port, connects with a time-out,
// and whole reads and writes with deadlines.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/unique_socket.h"

namespace yav::platform {

/// A socket error: the failing call and its errno text.
struct SocketError {
  std::string message;
  int code = 0;  ///< errno (its nearest value on Windows), 0 when the error is ours (time-out,
                 ///< closed peer)
  bool timed_out = false;
  /// `loopback_peer_user` only: no process holds the peer's socket any more.
  bool peer_gone = false;
  /// `loopback_peer_user` and `loopback_listener_user` only: the system keeps no owner of
  /// that socket to name (wine's TCP table); no question failed. Never on Linux, where the
  /// kernel always can.
  bool names_no_owner = false;
};

/// A listening TCP socket on 127.0.0.1, never inherited by a child.
class TcpListener {
 public:
  /// Binds 127.0.0.1 on a port the system chooses and listens.
  static tl::expected<TcpListener, SocketError> bind_loopback(int backlog = 128);

  std::uint16_t port() const { return port_; }
  /// "127.0.0.1:<port>"
  std::string address() const;
  NativeSocket socket() const { return socket_.get(); }

  /// Waits up to `timeout` for a connection; none when none came in time.
  tl::expected<std::optional<UniqueSocket>, SocketError> accept_for(
      std::chrono::milliseconds timeout);

  /// Takes a connection that is already queued, without waiting; none when the queue is empty.
  tl::expected<std::optional<UniqueSocket>, SocketError> accept_now();

 private:
  TcpListener(UniqueSocket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}
  UniqueSocket socket_;
  std::uint16_t port_ = 0;
};

/// True when `address` is "<ipv4>:<port>" with an address of the loopback network
/// 127.0.0.0/8 and a port from 1 to 65535: one that never leaves this machine.
bool is_loopback_address(std::string_view address);

/// Connects to "<ipv4>:<port>" (a loopback address in practice) within `timeout`.
tl::expected<UniqueSocket, SocketError> connect_tcp(std::string_view address,
                                                    std::chrono::milliseconds timeout);

/// Writes all of `data` (a closed peer is an error, never a signal).
tl::expected<void, SocketError> send_all(NativeSocket socket, std::string_view data,
                                         std::chrono::steady_clock::time_point deadline);

/// Ends our sending half: the peer reads end-of-stream, and can still answer.
tl::expected<void, SocketError> shutdown_write(NativeSocket socket);

/// Waits until the peer closes its side in order (end of stream) before `deadline`,
/// discarding anything it sends first. A reset is an error; the deadline a time-out error.
tl::expected<void, SocketError> wait_orderly_close(NativeSocket socket,
                                                   std::chrono::steady_clock::time_point deadline);

/// Closes `socket` with a reset instead of an orderly close, so the peer learns that nothing
/// it sent was taken.
void close_with_reset(UniqueSocket socket);

/// With `on`, any close of `socket`, the process's death included, resets the connection
/// instead of ending it in order; off again, a close is orderly.
void set_reset_on_close(NativeSocket socket, bool on);

/// The port of our own end of a connection; none when the system cannot say.
std::optional<std::uint16_t> local_port(NativeSocket socket);

/// The port of the other end of a connection; none once it is gone (a reset) or when the
/// system cannot say.
std::optional<std::uint16_t> peer_port(NativeSocket socket);

/// True when the peer has reset the connection (an orderly close of its sending half is
/// not a reset).
bool peer_reset(NativeSocket socket);

/// Reads exactly `size` bytes before `deadline`. A peer that closes early is an error.
tl::expected<std::string, SocketError> recv_exact(NativeSocket socket, std::size_t size,
                                                  std::chrono::steady_clock::time_point deadline);

/// Two sockets connected to each other, never inherited by a child: what one sends the
/// other reads (a Unix socket pair on Linux, a loopback TCP connection on Windows).
tl::expected<std::pair<UniqueSocket, UniqueSocket>, SocketError> connected_pair();

/// What a read that does not wait got.
struct Received {
  enum class End { Data, WouldBlock, Closed, Failed };
  End end = End::Failed;
  std::size_t size = 0;  ///< bytes read (with End::Data)
  int code = 0;          ///< the error (with End::Failed)
};

/// Reads what is there now, up to `size` bytes, without waiting; with `peek` the bytes stay
/// in the socket. A peer's orderly close is End::Closed.
Received receive_now(NativeSocket socket, char* buffer, std::size_t size, bool peek = false);

/// The user of the other end of a loopback connection, accepted or made by our connect: the
/// owner of that one connection is looked up (on Linux the kernel is asked about that socket
/// by its exact addresses and ports, so the cost does not grow with the machine's connections;
/// on Windows the owning process of the connection's row in the TCP table, then that process's
/// user). A connection that waits in its listener's queue, not yet accepted, is the
/// listener's. The peer's user is named as `current_user` (process.h) names ours. An error
/// when the system cannot tell, or when no process holds the peer's socket any more (it was
/// closed, and a closed socket no longer has a known owner).
tl::expected<std::string, SocketError> loopback_peer_user(NativeSocket socket);

/// For tests: while one lives, `loopback_peer_user` in this process fails with its error
/// without asking the system, as the question itself can fail (the sock_diag socket refused
/// under a service that restricts address families, no descriptor left). One at a time.
class PeerUserQuestionFails {
 public:
  explicit PeerUserQuestionFails(SocketError error);
  ~PeerUserQuestionFails();
  PeerUserQuestionFails(const PeerUserQuestionFails&) = delete;
  PeerUserQuestionFails& operator=(const PeerUserQuestionFails&) = delete;

 private:
  SocketError error_;
};

/// The user that owns the socket listening on the loopback "<ipv4>:<port>" `address`, the one a
/// connection to it would reach, named as `current_user` names ours (on Linux the kernel is
/// asked about that one listening socket; on Windows the owning process of its row in the TCP
/// table, then that process's user). An error when nothing listens there or the system cannot
/// tell.
tl::expected<std::string, SocketError> loopback_listener_user(std::string_view address);

/// Tries a connection to every address at once, closing each as soon as it is made; true
/// for those that accepted before `timeout`, measured from one start for all of them (so a
/// hundred closed ports cost one time-out, not a hundred). An address that does not parse is
/// false. Never fails.
std::vector<bool> probe_connect_all(const std::vector<std::string>& addresses,
                                    std::chrono::milliseconds timeout);

}  // namespace yav::platform
