#include "platform/program_to_start.h"

#include "platform/system.h"

namespace yav::platform {

// Windows refuses to delete or overwrite a running program's file, so the module's path names
// the program to start. An update that renamed the running file away first is not told here:
// the hand-off to the installed version, which reads Claude Code's manifest, covers it.
std::filesystem::path program_to_start() {
  return self_executable();
}

bool running_program_replaced() {
  return false;
}

}  // namespace yav::platform
