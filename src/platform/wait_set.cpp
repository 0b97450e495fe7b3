#include "platform/wait_set.h"

// What both systems share; the waits themselves are in posix/ and win/.
namespace yav::platform {

std::size_t WaitSet::add(NativeSocket socket, bool for_input) {
  sockets_.push_back(socket);
  for_input_.push_back(for_input);
  seen_.push_back(kNotReady);
  return sockets_.size() - 1;
}

std::optional<std::size_t> WaitSet::add(const Interrupt& interrupt) {
  if (!interrupt.valid()) return std::nullopt;
  return add(interrupt.source);
}

unsigned WaitSet::seen(std::size_t index) const {
  return index < seen_.size() ? seen_[index] : kNotReady;
}

}  // namespace yav::platform
