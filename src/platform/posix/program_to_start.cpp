#include "platform/program_to_start.h"

#include <string_view>
#include <system_error>

#include "platform/fs_quiet.h"
#include "platform/system.h"

namespace yav::platform {

namespace fs = std::filesystem;

namespace {

// What the kernel appends to /proc/self/exe once the file we run from is unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The running executable's name now, without the suffix the kernel adds once it is gone.
fs::path current_name() {
  fs::path exe = self_executable();
  const std::string& text = exe.native();
  // A file that really bears the suffix in its name is left as it is.
  if (text.ends_with(kDeletedSuffix) && !exists_quietly(exe)) {
    return fs::path(text.substr(0, text.size() - kDeletedSuffix.size()));
  }
  return exe;
}

}  // namespace

fs::path program_to_start() {
  // An update may rename the folder we run from away before it deletes it and installs the
  // new version under the old name: the name we first saw is the one to start then.
  static const fs::path first = current_name();
  if (first.empty() || exists_quietly(first)) return first;
  fs::path now = current_name();
  return exists_quietly(now) ? now : first;
}

bool running_program_replaced() {
  // /proc/self/exe leads to the running image even once its name is gone.
  const FileIdentity running = file_identity("/proc/self/exe");
  if (!running.exists) return false;
  const FileIdentity named = file_identity(program_to_start());
  return !named.exists || named.device != running.device || named.file != running.file;
}

}  // namespace yav::platform
