#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/backend.h"
#include "platform/deadline.h"

namespace yav::platform {
namespace {

using Clock = std::chrono::steady_clock;

SocketError os_error(std::string_view call, int err) {
  return SocketError{fmt::format("{}: {}", call, std::generic_category().message(err)), err, false};
}

SocketError timed_out(std::string message) {
  return SocketError{std::move(message), 0, true};
}

// Waits for `events` on `fd` until `deadline`. 1 when ready, 0 on time-out, -1 on error (errno
// set). EINTR restarts the wait with the time that is left. A deadline that has passed still
// gets one look without waiting, so what is already there is taken.
int wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ready = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    return ready;
  }
}

bool set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Errors of accept() that only mean this one connection is gone (accept(2) asks to treat the
// pending network errors like EAGAIN).
bool is_transient_accept_error(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::optional<sockaddr_in> parse_address(std::string_view address) {
  auto split = backend::split_host_port(address);
  if (!split) return std::nullopt;
  const auto& [host, port] = *split;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
  return addr;
}

}  // namespace

void UniqueSocket::reset(NativeSocket socket) {
  if (socket_ >= 0 && socket_ != socket) ::close(socket_);
  socket_ = socket;
}

Received receive_now(NativeSocket socket, char* buffer, std::size_t size, bool peek) {
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (n > 0) return {Received::End::Data, static_cast<std::size_t>(n), 0};
    if (n == 0) return {Received::End::Closed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Received::End::WouldBlock, 0, 0};
    return {Received::End::Failed, 0, errno};
  }
}

tl::expected<std::pair<UniqueSocket, UniqueSocket>, SocketError> connected_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return tl::unexpected(os_error("socketpair", errno));
  }
  return std::pair<UniqueSocket, UniqueSocket>(UniqueSocket(fds[0]), UniqueSocket(fds[1]));
}

bool is_loopback_address(std::string_view address) {
  auto addr = parse_address(address);
  return addr && (ntohl(addr->sin_addr.s_addr) >> 24) == 127;
}

tl::expected<TcpListener, SocketError> TcpListener::bind_loopback(int backlog) {
  // Non-blocking, so that accept() after a readiness report never stalls on a connection that
  // vanished in between; accepted sockets are blocking all the same.
  UniqueSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tl::unexpected(os_error("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return tl::unexpected(os_error("bind", errno));
  }
  if (::listen(fd.get(), backlog) != 0) return tl::unexpected(os_error("listen", errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return tl::unexpected(os_error("getsockname", errno));
  }
  return TcpListener(std::move(fd), ntohs(addr.sin_port));
}

tl::expected<std::optional<UniqueSocket>, SocketError> TcpListener::accept_for(
    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
  for (;;) {
    int ready = wait_for(socket_.get(), POLLIN, deadline);
    if (ready < 0) return tl::unexpected(os_error("poll", errno));
    if (ready == 0) return std::optional<UniqueSocket>();
    auto taken = accept_now();
    if (!taken || *taken) return taken;
    // Readiness without a connection (it was reset meanwhile): wait on for the time left.
    if (deadline_passed(deadline)) return std::optional<UniqueSocket>();
  }
}

tl::expected<std::optional<UniqueSocket>, SocketError> TcpListener::accept_now() {
  for (;;) {
    int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::optional<UniqueSocket>(UniqueSocket(fd));
    if (errno == EINTR) continue;
    if (is_transient_accept_error(errno)) return std::optional<UniqueSocket>();
    return tl::unexpected(os_error("accept", errno));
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
  UniqueSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return tl::unexpected(os_error("socket", errno));
  // A non-blocking connect, so the time-out holds; EINTR leaves the attempt running just
  // like EINPROGRESS.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return tl::unexpected(os_error("connect", errno));
    int ready = wait_for(fd.get(), POLLOUT, deadline);
    if (ready < 0) return tl::unexpected(os_error("poll", errno));
    if (ready == 0) return tl::unexpected(timed_out(fmt::format("connect {}: timed out", address)));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      return tl::unexpected(os_error("getsockopt", errno));
    }
    if (err != 0) return tl::unexpected(os_error("connect", err));
  }
  if (!set_blocking(fd.get(), true)) return tl::unexpected(os_error("fcntl", errno));
  return fd;
}

tl::expected<void, SocketError> send_all(int fd, std::string_view data,
                                         std::chrono::steady_clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // MSG_DONTWAIT: a blocking socket must not hold us past the deadline on a full buffer.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return tl::unexpected(os_error("send", errno));
    }
    if (deadline_passed(deadline)) {
      return tl::unexpected(
          timed_out(fmt::format("send: timed out after {} of {} bytes", sent, data.size())));
    }
    int ready = wait_for(fd, POLLOUT, deadline);
    if (ready < 0) return tl::unexpected(os_error("poll", errno));
  }
  return {};
}

tl::expected<void, SocketError> shutdown_write(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0) return tl::unexpected(os_error("shutdown", errno));
  return {};
}

tl::expected<void, SocketError> wait_orderly_close(int fd,
                                                   std::chrono::steady_clock::time_point deadline) {
  char sink[256];
  for (;;) {
    ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(os_error("recv", errno));
    if (deadline_passed(deadline)) {
      return tl::unexpected(timed_out("recv: no close from the peer in time"));
    }
    if (wait_for(fd, POLLIN, deadline) < 0) return tl::unexpected(os_error("poll", errno));
  }
}

void close_with_reset(UniqueSocket fd) {
  if (!fd) return;
  linger off{1, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  fd.reset();
}

void set_reset_on_close(int fd, bool on) {
  linger value{on ? 1 : 0, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

std::optional<std::uint16_t> local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  if (addr.sin_family != AF_INET) return std::nullopt;
  return ntohs(addr.sin_port);
}

std::optional<std::uint16_t> peer_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  if (addr.sin_family != AF_INET) return std::nullopt;
  return ntohs(addr.sin_port);
}

bool peer_reset(int fd) {
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  // A reset reports an error and a hang-up; an orderly close of the peer's half only makes
  // the socket readable.
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

tl::expected<std::string, SocketError> recv_exact(int fd, std::size_t size,
                                                  std::chrono::steady_clock::time_point deadline) {
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, data.data() + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return tl::unexpected(SocketError{
          fmt::format("recv: connection closed after {} of {} bytes", got, size), 0, false});
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(os_error("recv", errno));
    if (deadline_passed(deadline)) {
      return tl::unexpected(
          timed_out(fmt::format("recv: timed out after {} of {} bytes", got, size)));
    }
    int ready = wait_for(fd, POLLIN, deadline);
    if (ready < 0) return tl::unexpected(os_error("poll", errno));
  }
  return data;
}

namespace {

// Asks the kernel about the one TCP socket `request` names (without NLM_F_DUMP it looks up
// exactly that socket, so the cost does not grow with the machine's connections); the
// answer that `matches` accepts. ENOENT when no such socket exists.
template <typename Matches>
tl::expected<inet_diag_msg, SocketError> ask_sock_diag(const inet_diag_req_v2& request,
                                                       Matches matches) {
  UniqueSocket diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return tl::unexpected(os_error("socket(NETLINK_SOCK_DIAG)", errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request = request;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) == static_cast<ssize_t>(sizeof message)) {
      break;
    }
    if (errno != EINTR) return tl::unexpected(os_error("sendto(NETLINK_SOCK_DIAG)", errno));
  }
  // The kernel answers within the send, so the answer is there to read without waiting.
  alignas(nlmsghdr) char buffer[4096];
  ssize_t got;
  do {
    got = ::recv(diag.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return tl::unexpected(os_error("recv(NETLINK_SOCK_DIAG)", errno));
  auto left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      if (e->error == 0) continue;
      if (e->error == -ENOENT) {
        return tl::unexpected(SocketError{"sock_diag: no such socket", ENOENT, false});
      }
      return tl::unexpected(os_error("sock_diag", -e->error));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (matches(*found)) return *found;
  }
  return tl::unexpected(SocketError{"sock_diag: no answer about the socket", 0, false});
}

// What the kernel says of the socket whose local end is `self` and whose remote end is `other`.
tl::expected<inet_diag_msg, SocketError> ask_connection(const sockaddr_in& self,
                                                        const sockaddr_in& other) {
  inet_diag_req_v2 request{};
  request.idiag_states = ~0U;
  request.id.idiag_sport = self.sin_port;
  request.id.idiag_dport = other.sin_port;
  request.id.idiag_src[0] = self.sin_addr.s_addr;
  request.id.idiag_dst[0] = other.sin_addr.s_addr;
  return ask_sock_diag(request, [&](const inet_diag_msg& m) {
    return m.idiag_family == AF_INET && m.id.idiag_sport == self.sin_port &&
           m.id.idiag_dport == other.sin_port && m.id.idiag_src[0] == self.sin_addr.s_addr &&
           m.id.idiag_dst[0] == other.sin_addr.s_addr;
  });
}

// The kernel's own lookup for a connection to `addr`: the listener bound to it, or to every
// address on that port (an IPv6 socket that takes IPv4 included), as a connect would reach it.
tl::expected<inet_diag_msg, SocketError> ask_listener(const sockaddr_in& addr) {
  inet_diag_req_v2 request{};
  request.idiag_states = 1U << 10;  // TCP_LISTEN
  request.id.idiag_sport = addr.sin_port;
  request.id.idiag_src[0] = addr.sin_addr.s_addr;
  return ask_sock_diag(request,
                       [&](const inet_diag_msg& m) { return m.id.idiag_sport == addr.sin_port; });
}

// A connection its listener has not taken yet (accept): established, still being opened, or
// already closed by its other end, and still in the listener's queue.
bool may_wait_in_a_queue(std::uint8_t state) {
  constexpr std::uint8_t kEstablished = 1, kSynReceived = 3, kCloseWait = 8;
  return state == kEstablished || state == kSynReceived || state == kCloseWait;
}

SocketError peer_closed() {
  return SocketError{"peer owner: the peer closed its socket; its owner is unknown", 0, false,
                     true};
}

}  // namespace

tl::expected<std::string, SocketError> backend::peer_user(int fd) {
  sockaddr_in local{};
  sockaddr_in peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return tl::unexpected(os_error("getsockname", errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    // A connection that was reset has no peer any more.
    if (errno == ENOTCONN) return tl::unexpected(peer_closed());
    return tl::unexpected(os_error("getpeername", errno));
  }
  if (local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return tl::unexpected(SocketError{"peer owner: not an IPv4 connection", EAFNOSUPPORT, false});
  }
  // The peer's socket is the one whose source is our peer and whose destination is us.
  auto found = ask_connection(peer, local);
  if (!found) {
    if (found.error().code == ENOENT) {
      return tl::unexpected(
          SocketError{"peer owner: the peer's socket is gone", ENOENT, false, true});
    }
    // Without its own socket the kernel answers with the port's listener, if any.
    if (found.error().code == 0) return tl::unexpected(peer_closed());
    return tl::unexpected(found.error());
  }
  if (found->idiag_inode != 0) return std::to_string(found->idiag_uid);
  // No inode: no process holds the socket, and its uid names no owner (a closed socket
  // waiting out its end reports user 0 whoever owned it). Either it was closed, or it is a
  // connection that waits in its listener's queue to be taken (as a sender's peer does right
  // after the connect): that one is the listener's, whose owner is asked. The connection is
  // asked about once more afterwards: a listener that closed in between took its queue with
  // it, so a connection still queued then was queued in the listener that was asked about
  // (a port's listeners are all of one user); one taken since answers for itself.
  if (!may_wait_in_a_queue(found->idiag_state)) return tl::unexpected(peer_closed());
  auto listener = ask_listener(peer);
  auto again = ask_connection(peer, local);
  if (!again) return tl::unexpected(peer_closed());
  if (again->idiag_inode != 0) return std::to_string(again->idiag_uid);
  if (!may_wait_in_a_queue(again->idiag_state)) return tl::unexpected(peer_closed());
  if (!listener) {
    if (listener.error().code == ENOENT) return tl::unexpected(peer_closed());
    return tl::unexpected(listener.error());
  }
  if (listener->idiag_inode == 0) {
    return tl::unexpected(SocketError{"peer owner: the peer's listener has no owner", 0, false});
  }
  return std::to_string(listener->idiag_uid);
}

tl::expected<std::string, SocketError> loopback_listener_user(std::string_view address) {
  auto addr = parse_address(address);
  if (!addr) {
    return tl::unexpected(
        SocketError{fmt::format("listener owner: invalid address '{}'", address), EINVAL, false});
  }
  auto found = ask_listener(*addr);
  if (!found) {
    if (found.error().code == ENOENT) {
      return tl::unexpected(SocketError{
          fmt::format("listener owner: nothing listens on {}", address), ENOENT, false});
    }
    return tl::unexpected(found.error());
  }
  if (found->idiag_inode == 0) {
    return tl::unexpected(SocketError{
        fmt::format("listener owner: the socket on {} has no owner", address), 0, false});
  }
  return std::to_string(found->idiag_uid);
}

void backend::probe_connect_slice(const std::vector<std::string>& addresses, std::size_t first,
                                  std::size_t last, Clock::time_point deadline,
                                  std::vector<bool>& accepted) {
  std::vector<UniqueSocket> fds;
  std::vector<pollfd> waiting;
  std::vector<std::size_t> index;
  for (std::size_t i = first; i < last; ++i) {
    auto addr = parse_address(addresses[i]);
    if (!addr) continue;
    UniqueSocket fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      accepted[i] = true;
      continue;
    }
    if (errno != EINPROGRESS && errno != EINTR) continue;
    waiting.push_back(pollfd{fd.get(), POLLOUT, 0});
    index.push_back(i);
    fds.push_back(std::move(fd));
  }
  std::size_t open = waiting.size();
  while (open > 0) {
    int ready = ::poll(waiting.data(), waiting.size(), poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (std::size_t k = 0; k < waiting.size(); ++k) {
      if (waiting[k].fd < 0 || waiting[k].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(waiting[k].fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        accepted[index[k]] = true;
      }
      waiting[k].fd = -1;  // poll passes over negative descriptors
      --open;
    }
    if (deadline_passed(deadline)) break;
  }
}

}  // namespace yav::platform
