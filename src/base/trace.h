// The trace switch: extra diagnostic lines on standard error.
#pragma once

#include <string_view>

namespace yav::base {

/// True when QVL_TRACE is set to a non-empty value other than "0" (read on every call).
bool trace_enabled();

/// Prints `line` and a line break on standard error while tracing is on.
void trace_line(std::string_view line);

}  // namespace yav::base
