// What a Psyche turn reads on standard input: the current-time line, the message as plain
// language (an EVENT envelope taken apart and decoded once), and the Self's outstanding
// alarms as passive context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace yav::wrapper {

/// An EVENT envelope as "Inbound {type} envelope at {timestamp}:", the machine, project,
/// branch and head_sha lines, an empty line and the decoded body. Text that is not an
/// envelope comes back unchanged; a malformed one too, with one "[STDIN] malformed
/// envelope, passing through raw (…)" line on standard error.
std::string compose_llm_prompt_from_envelope(std::string_view envelope);

/// The OUTSTANDING_PULSES block of the alarms in `alarm_file` due after `now` (Unix
/// seconds); empty when there are none or the file cannot be read as an array.
std::string compose_passive_context(const std::filesystem::path& alarm_file, std::int64_t now);

/// A message as one line of a quoted string: `"` `\` tab, CR, LF and NUL escaped, other
/// control characters as \u{hex}.
std::string quote_alarm_message(std::string_view message);

/// The standard input of a turn: "[Current time: {timestamp}]\n{prompt}{passive}".
std::string compose_turn_input(std::string_view timestamp, std::string_view message,
                               std::string_view passive);

/// The "[MSG] from=…: \"…\"" log line of a message: the first 40 characters of its first
/// line, then its other lines joined by blanks, cut to 100 characters and trimmed.
std::string message_log_line(std::string_view message);

}  // namespace yav::wrapper
