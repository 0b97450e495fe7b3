// Formatted text for standard output and standard error. The program writes to either only
// through here or through platform::write_text, which this calls: a Windows console is
// handed the text as UTF-16, so that it shows the characters meant whatever its code page; a
// pipe, a file or a Linux terminal gets the bytes unchanged. A failed write is not thrown:
// one to standard output is kept, and `main` ends the command by it.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "platform/console_text.h"

namespace yav::base {

/// `fmt::format` of the arguments, written to `stream` (stdout or stderr).
template <typename... Args>
void print(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  platform::write_text(stream, fmt::format(format, std::forward<Args>(args)...));
}

/// `fmt::format` of the arguments, written to standard output.
template <typename... Args>
void print(fmt::format_string<Args...> format, Args&&... args) {
  platform::write_text(stdout, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace yav::base
