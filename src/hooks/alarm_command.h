// `new-alarm`: schedules a one-shot reminder in a Self's alarm file.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace yav::hooks {

/// Resolves the reminder text (message words, else the message file, else `input`), refuses
/// a text that an MSYS shell rewrote into a path, parses the time and appends the alarm to
/// `pulses/<self_id>.json`. Prints "ALARM_SET:…" and returns 0, or prints the
/// "NEW-ALARM-INVALID: …" reason on standard error and returns 1.
int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::filesystem::path>& message_file,
                  const std::vector<std::string>& words, std::istream& input);

}  // namespace yav::hooks
