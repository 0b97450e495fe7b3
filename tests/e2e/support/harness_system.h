// What the harness asks of the system beside `Process`: one answer each in harness_posix.cpp
// and harness_win.cpp.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace yav::e2e::system {

/// This test process's own environment, one "NAME=value" each, in UTF-8.
std::vector<std::string> own_environment();

/// The variables that lead a program started in the sandbox at `root` to its tools and its
/// home beyond QVL_HOME: PATH with the sandbox's fakes first, and on Windows the profile
/// folders, so that nothing falls back on the real user's.
std::map<std::string, std::string> sandbox_variables(const std::filesystem::path& root);

}  // namespace yav::e2e::system
