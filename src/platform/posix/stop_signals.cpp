#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <thread>

#include "platform/fd.h"

namespace yav::platform {

// The three signals are blocked and read from a signalfd; children unblock them.
struct StopSignals::State {
  sigset_t set{};
  sigset_t previous{};
  bool blocked = false;
  UniqueFd fd;

  void block() {
    if (blocked || ::sigprocmask(SIG_BLOCK, &set, &previous) != 0) return;
    blocked = true;
    fd.reset(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  }
  // Takes the requests that came but were not read. Each was caught: it must not end the
  // process with its default effect once the mask is given back, as a `stop` that asks a
  // listener already ending in order would.
  void discard_pending() {
    if (!blocked) return;
    const timespec now{};
    while (::sigtimedwait(&set, nullptr, &now) > 0) {
    }
  }
  void unblock() {
    if (!blocked) return;
    blocked = false;
    fd.reset();
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  }
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {
  sigemptyset(&state_->set);
  sigaddset(&state_->set, SIGTERM);
  sigaddset(&state_->set, SIGINT);
  sigaddset(&state_->set, SIGHUP);
  state_->block();
}

StopSignals::~StopSignals() {
  state_->discard_pending();
  state_->unblock();
}

bool StopSignals::check() {
  if (received_ || !state_->fd) return received_;
  signalfd_siginfo info{};
  received_ = ::read(state_->fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info);
  return received_;
}

bool StopSignals::wait(std::chrono::milliseconds wait) {
  if (received_) return true;
  if (!state_->fd) {
    // Without a signalfd the signals stay blocked and unseen: just wait.
    std::this_thread::sleep_for(wait);
    return false;
  }
  pollfd p{state_->fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) > 0) check();
  return received_;
}

Interrupt StopSignals::interrupt() const {
  return Interrupt{state_->fd ? state_->fd.get() : kNoSocket};
}

void StopSignals::pause() {
  state_->unblock();
}

void StopSignals::resume() {
  state_->block();
}

}  // namespace yav::platform
