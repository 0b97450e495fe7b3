// Whether a process the tests started or read from a record still runs (Linux only).
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace yav::e2e {

/// A process of that pid exists (a zombie not yet reaped counts).
inline bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

}  // namespace yav::e2e
