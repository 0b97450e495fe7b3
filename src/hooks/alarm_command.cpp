#include "hooks/alarm_command.h"

#include <fmt/format.h>

#include "base/perch_id.h"
#include "base/print.h"
#include "base/time_text.h"
#include "hooks/alarms.h"
#include "transport/perch_dir.h"

namespace yav::hooks {
namespace {

int refuse(const std::string& reason) {
  base::print(stderr, "{}\n", reason);
  return 1;
}

}  // namespace

int run_new_alarm(const std::string& self_id, const std::string& time_spec,
                  const std::optional<std::filesystem::path>& message_file,
                  const std::vector<std::string>& words, std::istream& input) {
  // The alarm fires in the listener of the perch that `self_id` names: an id that could not
  // be a new perch here (spelt otherwise than an existing one on a file system that ignores
  // case, or a device name) would reach another perch's alarms, or no file at all.
  if (auto perch = transport::perch_dir_for(self_id); !perch) {
    return refuse(fmt::format("NEW-ALARM-INVALID: {}", perch.error().message()));
  }
  auto body = resolve_body(words, message_file, input);
  if (!body) return refuse(body.error());
  if (is_msys_mangled(*body)) {
    return refuse(fmt::format(
        "NEW-ALARM-INVALID: the message looks like a path rewritten by an MSYS / Git Bash shell "
        "('{}'); pass it with --message-file or on standard input",
        *body));
  }
  auto epoch = parse_time_spec(time_spec);
  if (!epoch) return refuse(fmt::format("NEW-ALARM-INVALID: {}", epoch.error()));
  auto file = alarm_file_path(self_id);
  if (!file) return refuse(fmt::format("NEW-ALARM-INVALID: {}", file.error()));
  if (auto added = append_alarm(*file, {*epoch, *body}); !added) {
    return refuse(fmt::format("NEW-ALARM-FAILED: {}", added.error()));
  }
  base::print("ALARM_SET:{} at {} (fires through its listener)\n", self_id,
              base::format_local_offset_of(*epoch));
  return 0;
}

}  // namespace yav::hooks
