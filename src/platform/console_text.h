// Text for a person's terminal: UTF-8 everywhere, which a Windows console shows only when
// it is handed UTF-16. Also what became of the text written to standard output.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::platform {

/// Why an output did not take what was written to it.
struct OutputFailure {
  int code = 0;  ///< an errno value; EPIPE whenever the output is a pipe whose reader has gone
  /// A pipe whose reader has gone (on Windows ERROR_NO_DATA, ERROR_BROKEN_PIPE or
  /// ERROR_PIPE_NOT_CONNECTED): nobody wants the rest.
  bool reader_gone() const;
  /// The system's words for it, as "No space left on device".
  std::string text() const;
  bool operator==(const OutputFailure&) const = default;
};

/// Writes the UTF-8 `text` to `stream`. When the stream is a Windows console, what the
/// stream holds is flushed and the text goes to the console as UTF-16 (the console's code
/// page is left as it is: a change would outlive us); otherwise its bytes are written as
/// they are (into the stream's buffer, which may hold them until a flush). Fails when not
/// all of it was taken; a failure on standard output is kept for `standard_output_failure`.
tl::expected<void, OutputFailure> write_text(std::FILE* stream, std::string_view text);

/// Writes out what `stream` still holds. Fails when it could not all be written; a failure
/// on standard output is kept for `standard_output_failure`.
tl::expected<void, OutputFailure> flush_text(std::FILE* stream);

/// Writes out what standard output still holds, then tells the first failure of a write to
/// it in this process, if any. Kept for the whole process, as the C library keeps the
/// stream's own error flag: whichever layer wrote, the program's status is decided at its end.
std::optional<OutputFailure> standard_output_failure();

}  // namespace yav::platform
