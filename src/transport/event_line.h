// The EVENT lines a listener prints: escaping, assembly from a delivered message, and the
// split of a long line into EVENT-PART lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_escape.h"

namespace yav::transport {

/// Longest line, in bytes, that a listener outside psyche mode prints unsplit.
inline constexpr std::size_t kEventLineThreshold = 400;

using base::event_attr_escape;
using base::event_body_escape;
using base::event_body_unescape;

/// True when `text` starts with "<EVENT " and ends with "</EVENT>".
bool body_is_typed_event_envelope(std::string_view text);

/// The one line for a message that `sender` delivered to `listener`: none for a working-
/// perch notice from another sender, a typed envelope that `envelope_passes_verbatim` lets
/// through as it is (its raw line feeds turned into `<br>` so it stays one line), an alarm
/// line for a timed pulse the listener sent itself, otherwise a msg line (any other
/// envelope included, escaped, from the real sender).
std::optional<std::string> assemble_event_line(std::string_view listener, std::string_view sender,
                                               std::string_view message);

/// `line` as EVENT-PART lines of at most `max` bytes when it is a splittable EVENT line
/// longer than `max`; otherwise `line` alone. The part id comes from the wall clock.
std::vector<std::string> chunk_if_oversized(std::string_view line, std::size_t max);

/// The part id for a wall-clock time in nanoseconds since the Unix epoch: eight lower-case
/// hex digits of (nanos mod 2^32) * 0x7F4A7C15 mod 2^32.
std::string event_part_id(std::uint64_t nanos);

/// The lines a listener prints for one message: the assembled line, split unless in psyche
/// mode. Empty when the message assembles to nothing.
std::vector<std::string> event_output_lines(std::string_view listener, std::string_view sender,
                                            std::string_view message, bool psyche);

/// Prints `event_output_lines` on `out`, each line followed by a line feed, and flushes.
/// False when writing failed (the reader has gone).
bool emit_event_line(std::string_view listener, std::string_view sender, std::string_view message,
                     bool psyche, std::FILE* out = stdout);

/// `<EVENT type="file_drop" kind="{kind}" path="{path}" from="{sender}"></EVENT>`.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view sender);

/// The decoded `from` attribute of the first EVENT tag in `message`; none when there is no
/// such tag, no `from="`, no closing quote, or the value is empty. The result is untrusted
/// text: check it with the agent-id rule before it names a perch.
std::optional<std::string> parse_event_from_attr(std::string_view message);

}  // namespace yav::transport
