/*
 * Polls the WaitSet's sockets until one is ready or the deadline passes, then records which are
 * readable or hung up.
 */
#include "platform/wait_set.h"

#include <poll.h>

#include <cerrno>

#include "platform/deadline.h"

namespace yav::platform {

bool Interrupt::fired() const {
  if (!valid()) return false;
  pollfd p{source, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int WaitSet::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<pollfd> fds(sockets_.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    fds[i] = {sockets_[i], static_cast<short>(for_input_[i] ? POLLIN : 0), 0};
  }
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), poll_timeout_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  for (std::size_t i = 0; i < fds.size(); ++i) {
    unsigned seen = kNotReady;
    // On a timeout (0) or a failure (-1), every socket stays not ready.
    if (ready > 0) {
      // A hang-up, an error or an invalid descriptor also counts as readable for an input socket.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && for_input_[i]) {
        seen |= kReadable;
      }
      if ((fds[i].revents & (POLLHUP | POLLERR)) != 0) seen |= kHangUp;
    }
    seen_[i] = seen;
  }
  return ready;
}

}  // namespace yav::platform
