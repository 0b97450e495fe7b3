// Writing to an output that a slow or stopped reader may hold up, without blocking for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace yav::platform {

/// How a bounded write ended.
enum class WriteEnd {
  Done,         ///< everything was written
  TimedOut,     ///< the deadline passed first
  Closed,       ///< the reader has gone (or the output failed)
  Interrupted,  ///< `interrupt_fd` became readable first
};

/// Writes all of `text` to `fd` (a pipe, a socket, a file or a terminal) without blocking
/// past `deadline`, and stops early when `interrupt_fd` (when not -1) becomes readable.
/// `written` receives how many bytes went out.
WriteEnd write_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                      int interrupt_fd, std::size_t* written = nullptr);

/// Waits until `fd` can take output again, until `deadline` or until `interrupt_fd` is
/// readable. Done when it can, Closed when its reader has gone.
WriteEnd wait_writable(int fd, std::chrono::steady_clock::time_point deadline, int interrupt_fd);

}  // namespace yav::platform
