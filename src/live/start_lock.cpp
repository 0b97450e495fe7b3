/*
 * Names each agent's start lock file in the status folder and takes that lock without waiting,
 * giving none when another process already holds it.
 */
#include "live/start_lock.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "home/layout.h"
#include "platform/utf8_path.h"

namespace yav::live {

std::filesystem::path agent_start_lock_file(std::string_view self_id) {
  return home::status_dir() / platform::path_from_utf8(fmt::format(".start-{}.lock", self_id));
}

std::optional<platform::PathLock> try_lock_agent_start(std::string_view self_id) {
  std::error_code ec;
  // The status folder is created first so the lock file can be opened in a fresh home; its error
  // is not checked, and the lock attempt alone decides the result.
  std::filesystem::create_directories(home::status_dir(), ec);
  // A zero wait makes this a try: a held lock gives none at once instead of blocking.
  auto lock = platform::lock_path(agent_start_lock_file(self_id), platform::LockTarget::File,
                                  std::chrono::milliseconds(0));
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

}  // namespace yav::live
