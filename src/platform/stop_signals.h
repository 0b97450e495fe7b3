// SIGTERM, SIGINT and SIGHUP as an event a long-running loop waits on between its passes.
#pragma once

#include <signal.h>

#include <chrono>

#include "platform/fd.h"

namespace yav::platform {

/// While alive, the three stop signals are blocked and read from a signalfd, so a loop ends
/// in order instead of dying mid-step. Children started by the spawners unblock them.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Waits at most `wait`; true once a stop signal has come (also on later calls).
  bool wait(std::chrono::milliseconds wait);
  bool received() const { return received_; }

 private:
  sigset_t set_{};
  sigset_t previous_{};
  UniqueFd fd_;
  bool received_ = false;
};

}  // namespace yav::platform
