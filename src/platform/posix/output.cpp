/*
 * Writes text to a descriptor within a deadline, stopping early when an interrupt descriptor
 * becomes readable. Pipes and sockets are polled for room before each write, while other
 * descriptors are written directly after a zero-wait check of the interrupt. Whatever the outcome,
 * the byte count written so far goes through the optional out pointer.
 */
#include "platform/output.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/deadline.h"

namespace yav::platform {

WriteEnd wait_writable(int fd, std::chrono::steady_clock::time_point deadline,
                       const Interrupt& interrupt) {
  // A descriptor of -1 makes poll ignore that entry, so only fd is watched.
  const int interrupt_fd = interrupt.valid() ? interrupt.source : -1;
  for (;;) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {interrupt_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, poll_timeout_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR is treated as a closed output.
    if (ready < 0) return WriteEnd::Closed;
    if (ready == 0) return WriteEnd::TimedOut;
    // The interrupt is checked before fd's state, so it wins when both are ready.
    if (fds[1].revents != 0) return WriteEnd::Interrupted;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return WriteEnd::Closed;
    if ((fds[0].revents & POLLOUT) != 0) return WriteEnd::Done;
  }
}

WriteEnd write_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                      const Interrupt& interrupt, std::size_t* written) {
  const int interrupt_fd = interrupt.valid() ? interrupt.source : -1;
  struct stat st {};
  // When fstat fails st stays zeroed, so the descriptor counts as neither socket nor pipe and is
  // written directly.
  const bool is_socket = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  const bool is_pipe = S_ISFIFO(st.st_mode);
  std::size_t done = 0;
  auto finish = [&](WriteEnd end) {
    if (written != nullptr) *written = done;
    return end;
  };
  while (done < text.size()) {
    // A pipe that reports room takes PIPE_BUF bytes without blocking; a socket is told not
    // to wait. Files and terminals take what they are given.
    if (is_pipe || is_socket) {
      if (auto end = wait_writable(fd, deadline, interrupt); end != WriteEnd::Done) {
        return finish(end);
      }
    } else if (interrupt_fd >= 0) {
      pollfd p{interrupt_fd, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) return finish(WriteEnd::Interrupted);
    }
    std::size_t chunk = text.size() - done;
    // For example, 10000 bytes to a pipe are sent as 4096 bytes at a time where PIPE_BUF is 4096.
    if (is_pipe) chunk = std::min<std::size_t>(chunk, PIPE_BUF);
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of SIGPIPE.
    ssize_t n = is_socket ? ::send(fd, text.data() + done, chunk, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd, text.data() + done, chunk);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto end = wait_writable(fd, deadline, interrupt); end != WriteEnd::Done) {
        return finish(end);
      }
      continue;
    }
    // A write of 0 bytes or any other error ends the write as Closed.
    return finish(WriteEnd::Closed);
  }
  return finish(WriteEnd::Done);
}

bool output_reader_gone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // A zero timeout makes this a check only; no readiness at all means the reader is still there.
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLERR | POLLHUP)) != 0;
}

}  // namespace yav::platform
