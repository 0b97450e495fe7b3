#include "platform/wait_set.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include "platform/deadline.h"
#include "platform/win/winsock.h"

namespace yav::platform {

bool Interrupt::fired() const {
  if (!valid()) return false;
  WSAPOLLFD p{static_cast<SOCKET>(source), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) > 0;
}

int WaitSet::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<WSAPOLLFD> fds(sockets_.size());
  for (std::size_t i = 0; i < fds.size(); ++i) {
    fds[i] = {static_cast<SOCKET>(sockets_[i]), static_cast<SHORT>(for_input_[i] ? POLLRDNORM : 0),
              0};
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), poll_timeout_ms(deadline));
  for (std::size_t i = 0; i < fds.size(); ++i) {
    unsigned seen = kNotReady;
    if (ready > 0 && fds[i].revents != 0) {
      if (for_input_[i]) seen |= kReadable;
      // Windows reports the peer's orderly close of its sending half as a hang-up too; only
      // a failure or a reset counts as one here, as elsewhere.
      if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0 ||
          ((fds[i].revents & POLLHUP) != 0 && win::peer_has_reset(sockets_[i]))) {
        seen |= kHangUp;
      }
    }
    seen_[i] = seen;
  }
  return ready;
}

}  // namespace yav::platform
