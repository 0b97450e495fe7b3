// The requests to stop (SIGTERM, SIGINT and SIGHUP; on Windows the console's control
// events) as an event a long-running loop waits on between its passes.
#pragma once

#include <chrono>
#include <memory>

#include "platform/wait_set.h"

namespace yav::platform {

/// While alive, a request to stop is caught instead of ending the process, so a loop ends
/// in order instead of dying mid-step. Children started by the spawners get the default
/// handling back. One at a time per process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// Waits at most `wait`; true once a request to stop has come (also on later calls).
  bool wait(std::chrono::milliseconds wait);
  /// True once a request to stop has come; does not wait.
  bool check();
  /// What `check` last saw.
  bool received() const { return received_; }

  /// Fires when a request to stop comes: for waits on other things that it should cut short.
  /// Invalid while paused or when requests cannot be caught.
  Interrupt interrupt() const;

  /// Gives the requests their default effect (the process ends) until `resume`, for the
  /// time this process only waits on a child that takes its place.
  void pause();
  void resume();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool received_ = false;
};

}  // namespace yav::platform
