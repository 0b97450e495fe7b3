#include "hooks/stop_hook.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "base/json.h"
#include "hooks/version_changelog.h"

namespace yav::hooks {

int run_hook_stop(std::istream& in, std::string_view program_version) {
  const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto event = base::parse_json(input);
  if (!event || !event->is_object()) return 0;
  if (const auto active = event->find("stop_hook_active");
      active != event->end() && active->is_boolean() && active->get<bool>())
    return 0;
  if (std::getenv("YAV_ECHO_COMMUNE") != nullptr) return 0;
  const auto block = version_prompt(program_version);
  if (!block) return 0;
  base::Json answer = base::Json::object();
  answer["decision"] = "block";
  answer["reason"] = *block;
  const std::string line = base::dump_compact(answer) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace yav::hooks
