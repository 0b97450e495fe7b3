// Writing to an output that a slow or stopped reader may hold up, without blocking for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/wait_set.h"

namespace yav::platform {

/// How a bounded write ended.
enum class WriteEnd {
  Done,         ///< everything was written
  TimedOut,     ///< the deadline passed first
  Closed,       ///< the reader has gone (or the output failed)
  Interrupted,  ///< `interrupt` fired first
};

/// Writes all of `text` to the descriptor `fd` (a pipe, a file or a terminal) without
/// blocking past `deadline`, and stops early when `interrupt` fires. `written` receives how
/// many bytes went out. A Windows console is handed the UTF-8 `text` as UTF-16 (an invalid
/// byte shows as U+FFFD); `written` then counts the bytes whose characters it took.
WriteEnd write_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                      const Interrupt& interrupt, std::size_t* written = nullptr);

/// Waits until `fd` can take output again, until `deadline` or until `interrupt` fires.
/// Done when it can, Closed when its reader has gone.
WriteEnd wait_writable(int fd, std::chrono::steady_clock::time_point deadline,
                       const Interrupt& interrupt);

/// True when `fd` is a pipe whose reader has gone; does not wait.
bool output_reader_gone(int fd);

}  // namespace yav::platform
