// How a write of `size` bytes to a stream that takes nothing failed.
#pragma once

#include <cstdio>
#include <string>

#include "platform/console_text.h"

namespace yav::platform::testing {

/// A write that the stream buffers fails at the latest when it is flushed; one larger than
/// the buffer fails at once. Either way the reason comes back (none: it did not fail).
inline OutputFailure failure_of(std::FILE* stream, std::size_t size) {
  const std::string text(size, 'x');
  if (auto r = write_text(stream, text); !r) return r.error();
  if (auto r = flush_text(stream); !r) return r.error();
  return {};
}

}  // namespace yav::platform::testing
