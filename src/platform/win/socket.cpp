#include "platform/socket.h"

// winsock2.h before windows.h (which win32.h includes): otherwise windows.h brings in the
// old winsock.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "platform/backend.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "platform/win/tcp_owner.h"
#include "platform/win/win32.h"
#include "platform/win/winsock.h"

namespace yav::platform {
namespace {

using Clock = std::chrono::steady_clock;

SOCKET raw(NativeSocket socket) {
  return static_cast<SOCKET>(socket);
}

SocketError os_error(std::string_view call, int err) {
  return SocketError{fmt::format("{}: {}", call, win::winsock_message(err)),
                     win::errno_of_winsock(err), false};
}

SocketError last_error(std::string_view call) {
  return os_error(call, ::WSAGetLastError());
}

SocketError timed_out(std::string message) {
  return SocketError{std::move(message), 0, true};
}

// Waits for `events` on `socket` until `deadline`: 1 when ready, 0 on time-out, -1 on error.
// A deadline that has passed still gets one look without waiting.
int wait_for(NativeSocket socket, short events, Clock::time_point deadline) {
  WSAPOLLFD p{raw(socket), events, 0};
  return ::WSAPoll(&p, 1, poll_timeout_ms(deadline));
}

std::optional<sockaddr_in> parse_address(std::string_view address) {
  auto split = backend::split_host_port(address);
  if (!split) return std::nullopt;
  const auto& [host, port] = *split;
  // Four decimal numbers only: inet_pton of Windows takes nothing else either, but say so.
  if (host.empty() || host.find_first_not_of("0123456789.") != std::string::npos) {
    return std::nullopt;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

}  // namespace

void UniqueSocket::reset(NativeSocket socket) {
  if (socket_ != kNoSocket && socket_ != socket) ::closesocket(raw(socket_));
  socket_ = socket;
}

tl::expected<std::pair<UniqueSocket, UniqueSocket>, SocketError> connected_pair() {
  auto listener = TcpListener::bind_loopback(1);
  if (!listener) return tl::unexpected(listener.error());
  auto ours = connect_tcp(listener->address(), std::chrono::seconds(10));
  if (!ours) return tl::unexpected(ours.error());
  sockaddr_in mine{};
  int mine_len = sizeof mine;
  if (::getsockname(raw(ours->get()), reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0) {
    return tl::unexpected(last_error("getsockname"));
  }
  // Only our own connection is taken: another process could connect to the port first.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!deadline_passed(deadline)) {
    auto theirs_conn = listener->accept_for(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!theirs_conn) return tl::unexpected(theirs_conn.error());
    if (!*theirs_conn) break;
    sockaddr_in theirs{};
    int theirs_len = sizeof theirs;
    if (::getpeername(raw((*theirs_conn)->get()), reinterpret_cast<sockaddr*>(&theirs),
                      &theirs_len) == 0 &&
        theirs.sin_port == mine.sin_port && theirs.sin_addr.s_addr == mine.sin_addr.s_addr) {
      return std::pair<UniqueSocket, UniqueSocket>(std::move(*ours), std::move(**theirs_conn));
    }
    close_with_reset(std::move(**theirs_conn));
  }
  return tl::unexpected(timed_out("socket pair: the connection did not arrive"));
}

bool is_loopback_address(std::string_view address) {
  auto addr = parse_address(address);
  return addr && (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
}

tl::expected<TcpListener, SocketError> TcpListener::bind_loopback(int backlog) {
  auto socket = win::new_tcp_socket();
  if (!socket) return tl::unexpected(last_error("socket"));
  // No other program may bind our port while we hold it, not even with SO_REUSEADDR.
  BOOL exclusive = TRUE;
  (void)::setsockopt(raw(socket.get()), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(raw(socket.get()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(last_error("bind"));
  }
  if (::listen(raw(socket.get()), backlog) != 0) return tl::unexpected(last_error("listen"));
  int len = sizeof addr;
  if (::getsockname(raw(socket.get()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return tl::unexpected(last_error("getsockname"));
  }
  return TcpListener(std::move(socket), ntohs(addr.sin_port));
}

tl::expected<std::optional<UniqueSocket>, SocketError> TcpListener::accept_for(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    // Waited on first (POLLRDNORM is a pending connection): accept itself never waits.
    int ready = wait_for(socket_.get(), POLLRDNORM, deadline);
    if (ready < 0) return tl::unexpected(last_error("WSAPoll"));
    if (ready == 0) return std::optional<UniqueSocket>();
    auto taken = accept_now();
    if (!taken || *taken) return taken;
    if (deadline_passed(deadline)) return std::optional<UniqueSocket>();
  }
}

tl::expected<std::optional<UniqueSocket>, SocketError> TcpListener::accept_now() {
  for (;;) {
    SOCKET s = ::accept(raw(socket_.get()), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      UniqueSocket taken(static_cast<NativeSocket>(s));
      win::keep_from_children(taken.get());
      // An accepted socket shares its listener's non-blocking mode, which every socket of
      // ours keeps: the calls below wait with WSAPoll, never inside a send or recv.
      return std::optional<UniqueSocket>(std::move(taken));
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    // Only this one connection is gone (or none is there).
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAECONNABORTED ||
        err == WSAENETDOWN) {
      return std::optional<UniqueSocket>();
    }
    return tl::unexpected(os_error("accept", err));
  }
}

tl::expected<UniqueSocket, SocketError> connect_tcp(std::string_view address,
                                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  auto addr = parse_address(address);
  if (!addr) {
    return tl::unexpected(
        SocketError{fmt::format("connect: invalid address '{}'", address), EINVAL, false});
  }
  auto socket = win::new_tcp_socket();
  if (!socket) return tl::unexpected(last_error("socket"));
  if (::connect(raw(socket.get()), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    const int err = ::WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return tl::unexpected(os_error("connect", err));
    // select, not WSAPoll: older Windows 10 never reports a failed connect to WSAPoll.
    for (;;) {
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(raw(socket.get()), &writable);
      FD_SET(raw(socket.get()), &failed);
      const int ms = poll_timeout_ms(deadline);
      timeval wait{ms / 1000, (ms % 1000) * 1000};
      const int ready = ::select(0, nullptr, &writable, &failed, &wait);
      if (ready < 0) return tl::unexpected(last_error("select"));
      if (ready == 0) {
        if (!deadline_passed(deadline)) continue;
        return tl::unexpected(timed_out(fmt::format("connect {}: timed out", address)));
      }
      if (FD_ISSET(raw(socket.get()), &failed)) {
        int so_error = 0;
        int len = sizeof so_error;
        ::getsockopt(raw(socket.get()), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                     &len);
        return tl::unexpected(os_error("connect", so_error != 0 ? so_error : WSAECONNREFUSED));
      }
      break;
    }
  }
  return socket;
}

tl::expected<void, SocketError> send_all(NativeSocket socket, std::string_view data,
                                         std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 20));
    const int n = ::send(raw(socket), data.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int err = ::WSAGetLastError();
    if (n < 0 && err != WSAEWOULDBLOCK && err != WSAEINTR)
      return tl::unexpected(os_error("send", err));
    if (deadline_passed(deadline)) {
      return tl::unexpected(
          timed_out(fmt::format("send: timed out after {} of {} bytes", sent, data.size())));
    }
    if (wait_for(socket, POLLWRNORM, deadline) < 0) return tl::unexpected(last_error("WSAPoll"));
  }
  return {};
}

tl::expected<void, SocketError> shutdown_write(NativeSocket socket) {
  if (::shutdown(raw(socket), SD_SEND) != 0) return tl::unexpected(last_error("shutdown"));
  return {};
}

tl::expected<void, SocketError> wait_orderly_close(NativeSocket socket,
                                                   std::chrono::steady_clock::time_point deadline) {
  char sink[256];
  for (;;) {
    const int n = ::recv(raw(socket), sink, sizeof sink, 0);
    if (n == 0) {
      if (win::reset_behind_close(socket)) return tl::unexpected(os_error("recv", WSAECONNRESET));
      return {};
    }
    if (n > 0) continue;
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err != WSAEWOULDBLOCK) return tl::unexpected(os_error("recv", err));
    if (deadline_passed(deadline)) {
      return tl::unexpected(timed_out("recv: no close from the peer in time"));
    }
    if (wait_for(socket, POLLRDNORM, deadline) < 0) return tl::unexpected(last_error("WSAPoll"));
  }
}

void close_with_reset(UniqueSocket socket) {
  if (!socket) return;
  linger off{1, 0};
  (void)::setsockopt(raw(socket.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&off),
                     sizeof off);
  socket.reset();
}

void set_reset_on_close(NativeSocket socket, bool on) {
  linger value{static_cast<u_short>(on ? 1 : 0), 0};
  (void)::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&value),
                     sizeof value);
}

std::optional<std::uint16_t> local_port(NativeSocket socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  if (addr.sin_family != AF_INET) return std::nullopt;
  return ntohs(addr.sin_port);
}

std::optional<std::uint16_t> peer_port(NativeSocket socket) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getpeername(raw(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  if (addr.sin_family != AF_INET) return std::nullopt;
  return ntohs(addr.sin_port);
}

bool peer_reset(NativeSocket socket) {
  return win::peer_has_reset(socket);
}

Received receive_now(NativeSocket socket, char* buffer, std::size_t size, bool peek) {
  for (;;) {
    const int want = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    const int n = ::recv(raw(socket), buffer, want, peek ? MSG_PEEK : 0);
    if (n > 0) return {Received::End::Data, static_cast<std::size_t>(n), 0};
    if (n == 0) {
      if (win::reset_behind_close(socket)) {
        return {Received::End::Failed, 0, win::errno_of_winsock(WSAECONNRESET)};
      }
      return {Received::End::Closed, 0, 0};
    }
    const int err = ::WSAGetLastError();
    if (err == WSAEINTR) continue;
    if (err == WSAEWOULDBLOCK) return {Received::End::WouldBlock, 0, 0};
    return {Received::End::Failed, 0, win::errno_of_winsock(err)};
  }
}

tl::expected<std::string, SocketError> recv_exact(NativeSocket socket, std::size_t size,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    const auto r = receive_now(socket, data.data() + got, size - got);
    if (r.end == Received::End::Data) {
      got += r.size;
      continue;
    }
    if (r.end == Received::End::Closed) {
      return tl::unexpected(SocketError{
          fmt::format("recv: connection closed after {} of {} bytes", got, size), 0, false});
    }
    if (r.end == Received::End::Failed) {
      // A reset found behind an end of stream left no error of the recv's own.
      return tl::unexpected(r.code == ECONNRESET ? os_error("recv", WSAECONNRESET)
                                                 : last_error("recv"));
    }
    if (deadline_passed(deadline)) {
      return tl::unexpected(
          timed_out(fmt::format("recv: timed out after {} of {} bytes", got, size)));
    }
    if (wait_for(socket, POLLRDNORM, deadline) < 0) return tl::unexpected(last_error("WSAPoll"));
  }
  return data;
}

namespace {

// The machine's IPv4 TCP table of one class, with each row's owning process. The table is
// the whole machine's and grows between the size asked and the read.
tl::expected<std::vector<unsigned char>, SocketError> tcp_table(TCP_TABLE_CLASS kind) {
  auto table = win::read_tcp_table([kind](void* buffer, DWORD* size) {
    return ::GetExtendedTcpTable(buffer, size, FALSE, AF_INET, kind, 0);
  });
  if (!table) {
    const DWORD rc = table.error();
    return tl::unexpected(SocketError{
        fmt::format("GetExtendedTcpTable: {}", win::system_message(rc)), win::errno_of(rc), false});
  }
  return std::move(*table);
}

// The user of the process that holds a row's socket; `what` names the question in errors.
tl::expected<std::string, SocketError> owner_user(DWORD owner_pid, std::string_view what) {
  auto user = win::user_of_process(owner_pid);
  if (!user) {
    return tl::unexpected(
        SocketError{fmt::format("{}: the user of process {} cannot be read: {}", what, owner_pid,
                                win::system_message(user.error())),
                    win::errno_of(user.error()), false});
  }
  return *user;
}

// The row of the connection whose local end is `from` and whose remote end is `to` among the
// rows of class `kind`, with its owner; none when they hold no such connection.
tl::expected<std::optional<MIB_TCPROW_OWNER_PID>, SocketError> connection_row_of(
    TCP_TABLE_CLASS kind, const sockaddr_in& from, const sockaddr_in& to) {
  auto table = tcp_table(kind);
  if (!table) return tl::unexpected(table.error());
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    if (row.dwLocalAddr == from.sin_addr.s_addr &&
        static_cast<std::uint16_t>(row.dwLocalPort) == from.sin_port &&
        row.dwRemoteAddr == to.sin_addr.s_addr &&
        static_cast<std::uint16_t>(row.dwRemotePort) == to.sin_port) {
      return row;
    }
  }
  return std::nullopt;
}

// The row of the connection whose local end is `from` and whose remote end is `to`; none
// when the table holds no such connection.
tl::expected<std::optional<MIB_TCPROW_OWNER_PID>, SocketError> connection_row(
    const sockaddr_in& from, const sockaddr_in& to) {
  return win::connection_row_in(
      [&] { return connection_row_of(TCP_TABLE_OWNER_PID_CONNECTIONS, from, to); },
      [&] { return connection_row_of(TCP_TABLE_OWNER_PID_ALL, from, to); });
}

// The row of the socket that takes connections to `addr`: one bound to that very address
// before one bound to every address on the port. None when nothing listens there.
tl::expected<std::optional<MIB_TCPROW_OWNER_PID>, SocketError> listener_row(
    const sockaddr_in& addr) {
  auto table = tcp_table(TCP_TABLE_OWNER_PID_LISTENER);
  if (!table) return tl::unexpected(table.error());
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
  std::optional<MIB_TCPROW_OWNER_PID> found;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    if (static_cast<std::uint16_t>(row.dwLocalPort) != addr.sin_port) continue;
    if (row.dwLocalAddr == addr.sin_addr.s_addr) return row;
    if (row.dwLocalAddr == htonl(INADDR_ANY) && !found) found = row;
  }
  return found;
}

// A system that does not say which process holds a socket (wine) cannot vouch for it.
SocketError no_owner_named(std::string_view what) {
  SocketError none{fmt::format("{}: the system does not say which process holds the socket", what),
                   0, false};
  none.names_no_owner = true;
  return none;
}

}  // namespace

tl::expected<std::vector<unsigned char>, DWORD> win::read_tcp_table(const TcpTableCall& call) {
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0;
       attempt < 8 && (rc == ERROR_INSUFFICIENT_BUFFER || rc == ERROR_NOT_ENOUGH_MEMORY);
       ++attempt) {
    size = std::max<DWORD>(size, static_cast<DWORD>(table.size())) + size / 4 + 4096;
    table.resize(size);
    rc = call(table.data(), &size);
  }
  if (rc != NO_ERROR) return tl::unexpected(rc);
  return table;
}

tl::expected<std::optional<MIB_TCPROW_OWNER_PID>, SocketError> win::connection_row_in(
    const TcpRowRead& connected, const TcpRowRead& all) {
  auto found = connected();
  if (!found || *found) return found;
  return all();
}

tl::expected<DWORD, SocketError> win::peer_owner_pid(const win::TcpRowRead& connection,
                                                     const win::TcpRowRead& listener) {
  const SocketError closed{"peer owner: the peer closed its socket; its owner is unknown", 0, false,
                           true};
  auto found = connection();
  if (!found) return tl::unexpected(found.error());
  // No row: the peer's socket is gone.
  if (!*found) return tl::unexpected(closed);
  if ((*found)->dwOwningPid != 0) return (*found)->dwOwningPid;
  // A connection in use always has its process on Windows, but a system that does not say
  // (wine) cannot vouch for the sender.
  if ((*found)->dwState == MIB_TCP_STATE_ESTAB) {
    return tl::unexpected(no_owner_named("peer owner"));
  }
  // Any state but one leaves a socket that no process holds any more (waiting out its close).
  // That one is a connection whose handshake the system has not yet finished on the
  // listener's side, as a busy machine can leave it for a moment after the sender's connect:
  // it waits in its listener's queue and is the listener's, whose owner answers. The
  // connection is read once more afterwards: a listener that closed in between took its queue
  // with it, so a connection still queued then was queued in the listener that was read; one
  // taken since answers for itself.
  if ((*found)->dwState != MIB_TCP_STATE_SYN_RCVD) return tl::unexpected(closed);
  auto port_listener = listener();
  auto again = connection();
  if (!again) return tl::unexpected(again.error());
  if (!*again) return tl::unexpected(closed);
  if ((*again)->dwOwningPid != 0) return (*again)->dwOwningPid;
  if ((*again)->dwState == MIB_TCP_STATE_ESTAB) return tl::unexpected(no_owner_named("peer owner"));
  if ((*again)->dwState != MIB_TCP_STATE_SYN_RCVD) return tl::unexpected(closed);
  if (!port_listener) return tl::unexpected(port_listener.error());
  if (!*port_listener) return tl::unexpected(closed);
  if ((*port_listener)->dwOwningPid == 0) return tl::unexpected(no_owner_named("peer owner"));
  return (*port_listener)->dwOwningPid;
}

tl::expected<std::string, SocketError> backend::peer_user(NativeSocket socket) {
  sockaddr_in local{};
  sockaddr_in peer{};
  int local_len = sizeof local;
  int peer_len = sizeof peer;
  if (::getsockname(raw(socket), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return tl::unexpected(last_error("getsockname"));
  }
  if (::getpeername(raw(socket), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return tl::unexpected(last_error("getpeername"));
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return tl::unexpected(SocketError{"peer owner: not an IPv4 connection", EAFNOSUPPORT, false});
  }
  auto pid = win::peer_owner_pid([&] { return connection_row(peer, local); },
                                 [&] { return listener_row(peer); });
  if (!pid) return tl::unexpected(pid.error());
  return owner_user(*pid, "peer owner");
}

tl::expected<std::string, SocketError> loopback_listener_user(std::string_view address) {
  auto addr = parse_address(address);
  if (!addr) {
    return tl::unexpected(
        SocketError{fmt::format("listener owner: invalid address '{}'", address), EINVAL, false});
  }
  auto found = listener_row(*addr);
  if (!found) return tl::unexpected(found.error());
  if (!*found) {
    return tl::unexpected(
        SocketError{fmt::format("listener owner: nothing listens on {}", address), ENOENT, false});
  }
  if ((*found)->dwOwningPid == 0) return tl::unexpected(no_owner_named("listener owner"));
  return owner_user((*found)->dwOwningPid, "listener owner");
}

void backend::probe_connect_slice(const std::vector<std::string>& addresses, std::size_t first,
                                  std::size_t last, Clock::time_point deadline,
                                  std::vector<bool>& accepted) {
  std::vector<UniqueSocket> sockets;
  std::vector<WSAPOLLFD> waiting;
  std::vector<std::size_t> index;
  for (std::size_t i = first; i < last; ++i) {
    auto addr = parse_address(addresses[i]);
    if (!addr) continue;
    auto socket = win::new_tcp_socket();
    if (!socket) continue;
    if (::connect(raw(socket.get()), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) ==
        0) {
      accepted[i] = true;
      continue;
    }
    if (::WSAGetLastError() != WSAEWOULDBLOCK) continue;
    waiting.push_back(WSAPOLLFD{raw(socket.get()), POLLWRNORM, 0});
    index.push_back(i);
    sockets.push_back(std::move(socket));
  }
  while (!waiting.empty()) {
    const int ready =
        ::WSAPoll(waiting.data(), static_cast<ULONG>(waiting.size()), poll_timeout_ms(deadline));
    if (ready <= 0) break;
    // An answered connection leaves the set (WSAPoll reports a failure even to an entry
    // that asks for nothing, so it cannot merely stay in it).
    std::size_t kept = 0;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].revents == 0) {
        waiting[kept] = waiting[k];
        index[kept] = index[k];
        ++kept;
        continue;
      }
      int err = 0;
      int len = sizeof err;
      if ((waiting[k].revents & POLLWRNORM) != 0 &&
          ::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) ==
              0 &&
          err == 0) {
        accepted[index[k]] = true;
      }
    }
    waiting.resize(kept);
    index.resize(kept);
    if (deadline_passed(deadline)) break;
  }
}

}  // namespace yav::platform
