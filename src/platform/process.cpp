#include "platform/process.h"

// What both systems share; the process table itself is the backend's.
namespace yav::platform {

std::uint32_t RealProcessSource::self_pid() const {
  return current_pid();
}

std::optional<ProcessInfo> RealProcessSource::lookup(std::uint32_t pid) const {
  return read_process(pid);
}

}  // namespace yav::platform
