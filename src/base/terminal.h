// Terminal output: colour-code stripping and the cyan status line.
#pragma once

#include <string>
#include <string_view>

namespace yav::base {

/// `text` without ANSI CSI sequences (ESC '[' parameters/intermediates and one final
/// byte), decoded lossily as UTF-8. Other escapes are kept as they are.
std::string strip_ansi(std::string_view text);

/// `strip_ansi(text)` without the control characters left in it but tab and line feed: the
/// rest of C0, DEL and C1 (U+0080 to U+009F), so that text someone else wrote cannot move a
/// reader's cursor or start an escape of its own.
std::string strip_controls(std::string_view text);

/// Prints `line` on standard error between ESC "[36m" and ESC "[0m", then a line break.
void yav_status(std::string_view line);

}  // namespace yav::base
