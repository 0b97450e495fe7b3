/*
 * Splits inner-poll output into message lines and tests for pulses; sign-off lines go to a
 * separate list that is appended after the rest, so each group keeps its own order.
 */
#include "wrapper/poll_output.h"

#include "base/utf8.h"
#include "wrapper/envelope_predicates.h"
#include "wrapper/file_drop.h"

namespace yav::wrapper {

bool is_pulse_trigger(std::string_view line) {
  // "PULSE_TRIGGER" has 13 characters: substr yields at most that many, so any trimmed line that
  // begins with it matches, and shorter lines never do.
  return base::trim_white_space(line).substr(0, 13) == "PULSE_TRIGGER";
}

std::vector<std::string> message_lines(std::string_view output) {
  std::vector<std::string> first;
  std::vector<std::string> last;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(at, end - at);
    // For "a\r\nb" this yields "a" then "b"; after a last line with no newline, at passes the end
    // and the loop stops.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::trim_white_space(line).empty()) continue;
    auto drop = parse_file_drop_event(line);
    const bool signoff = is_init_signoff_envelope(line) || (drop && drop->kind == "signoff");
    (signoff ? last : first).emplace_back(line);
  }
  first.insert(first.end(), last.begin(), last.end());
  return first;
}

}  // namespace yav::wrapper
