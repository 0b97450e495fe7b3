// Running a program that cannot see the other processes as its user could (Linux only): in a
// user namespace of its own (`unshare -r`), where another namespace's processes show no
// environment, as another user's or those of a process table that hides them.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace yav::e2e {

inline constexpr const char* kUnshare = "/usr/bin/unshare";

/// Why no program can be run so here; none when one can.
inline std::optional<std::string> cannot_hide_processes() {
  if (::access(kUnshare, X_OK) != 0) return std::string("no unshare to hide the processes");
  Process probe({kUnshare, "-r", "/usr/bin/true"}, Process::Options{});
  if (probe.wait_exit() != 0) return "no user namespace here: " + probe.err();
  return std::nullopt;
}

/// The argument list that runs `argv` so.
inline std::vector<std::string> with_processes_hidden(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {kUnshare, "-r"});
  return argv;
}

}  // namespace yav::e2e
