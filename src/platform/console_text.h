// Text for a person's terminal: UTF-8 everywhere, which a Windows console shows only when
// it is handed UTF-16.
#pragma once

#include <cstdio>
#include <string_view>

namespace yav::platform {

/// Writes the UTF-8 `text` to `stream`. When the stream is a Windows console, what the
/// stream holds is flushed and the text goes to the console as UTF-16 (the console's code
/// page is left as it is: a change would outlive us); otherwise its bytes are written as
/// they are. False when not all of it was written.
bool write_text(std::FILE* stream, std::string_view text);

}  // namespace yav::platform
