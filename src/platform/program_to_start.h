// The program yav starts when it starts itself again.
#pragma once

#include <filesystem>

namespace yav::platform {

/// The program to name whenever yav starts itself again (a child, a detached helper, a
/// successor) or prints a command that runs it: the file the running executable was started
/// from, under the name it had when this process first asked (call it early in a long-running
/// process), or the name it has now when only that one holds a file. An update that replaced
/// the file puts the new one under the same name, so this starts the program installed now;
/// `self_executable` would name the old image, which on Linux is gone (its name ends in
/// " (deleted)", in a folder the update may have renamed away) and cannot be started. When no
/// name holds a file any more, starting it fails with a plain "no such file"; a long-running
/// process then hands off to the installed version. Empty when the running executable
/// cannot be told.
std::filesystem::path program_to_start();

/// True when the file at `program_to_start()` is no longer the image this process runs: it was
/// replaced (an update) or removed. A long-running process then hands over to the program
/// installed now. Always false on Windows, which refuses to delete or overwrite a running
/// program's file.
bool running_program_replaced();

}  // namespace yav::platform
