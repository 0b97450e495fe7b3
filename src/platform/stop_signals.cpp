/*
 * While the object lives, SIGTERM, SIGINT and SIGHUP are blocked so they do not end the process,
 * and are read through a non-blocking signalfd that wait polls. The destructor closes it and
 * restores the earlier mask.
 */
#include "platform/stop_signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

namespace yav::platform {

StopSignals::StopSignals() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &set_, &previous_);
  // The signals are blocked before the signalfd is made; a blocked signal stays pending, so the
  // descriptor can read it.
  fd_.reset(::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
}

StopSignals::~StopSignals() {
  fd_.reset();
  ::sigprocmask(SIG_SETMASK, &previous_, nullptr);
}

bool StopSignals::wait(std::chrono::milliseconds wait) {
  if (received_) return true;
  if (fd_.get() < 0) {
    // Without a signalfd the signals stay blocked and unseen: just wait.
    std::this_thread::sleep_for(wait);
    return false;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (ready > 0) {
    signalfd_siginfo info{};
    // Only a whole siginfo counts. Reading consumes the signal, so received_ keeps the answer for
    // later calls.
    if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      received_ = true;
    }
  }
  return received_;
}

}  // namespace yav::platform
