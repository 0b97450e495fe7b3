/*
 * Writes or flushes a stdio stream; on a short write or a failed flush the backend builds the
 * failure from the stream and errno.
 */
#include "platform/console_text.h"

#include <cerrno>

#include "platform/backend.h"

namespace yav::platform {

tl::expected<void, OutputFailure> write_text(std::FILE* stream, std::string_view text) {
  // errno is cleared first so that a failure which sets no errno reaches the backend as 0, not as
  // a stale value.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) == text.size()) return {};
  return backend::output_failed(stream, errno);
}

tl::expected<void, OutputFailure> flush_text(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) == 0) return {};
  return backend::output_failed(stream, errno);
}

}  // namespace yav::platform
