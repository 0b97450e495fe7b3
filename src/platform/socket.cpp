#include "platform/socket.h"

#include <algorithm>

#include "platform/backend.h"

// What both systems share; the sockets themselves are the backend's.
namespace yav::platform {

std::vector<bool> probe_connect_all(const std::vector<std::string>& addresses,
                                    std::chrono::milliseconds timeout) {
  std::vector<bool> accepted(addresses.size(), false);
  // Sockets are a limited resource: a very long list is probed in slices, each slice with
  // the whole time-out.
  constexpr std::size_t kSlice = 256;
  for (std::size_t first = 0; first < addresses.size(); first += kSlice) {
    const std::size_t last = std::min(addresses.size(), first + kSlice);
    const auto deadline =
        std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    backend::probe_connect_slice(addresses, first, last, deadline, accepted);
  }
  return accepted;
}

}  // namespace yav::platform
