// The inner poll's output as the wrapper reads it: one message per line, pulses told apart,
// sign-off requests last.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace yav::wrapper {

/// One line of inner-poll output that is a pulse trigger: trimmed, it starts with
/// "PULSE_TRIGGER".
bool is_pulse_trigger(std::string_view line);

/// The inner poll's message lines: every line that is not blank, in order, with the sign-off
/// requests (an `init_signoff` envelope, a `file_drop` of kind signoff) moved behind the
/// others, so a sign-off's final turn never leaves a message of the same output unhandled.
std::vector<std::string> message_lines(std::string_view output);

}  // namespace yav::wrapper
