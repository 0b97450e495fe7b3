// The executable's own path and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace yav::platform {

/// The running executable, from /proc/self/exe (ending in " (deleted)" once that file is
/// gone); empty when it cannot be read. To start yav again use `program_to_start`
/// (program_to_start.h).
std::filesystem::path self_executable();

/// The variable's value, none when unset.
std::optional<std::string> get_env(const std::string& name);

/// The variable's value when set and not empty.
std::optional<std::string> get_env_nonempty(const std::string& name);

/// Ignores SIGPIPE for the whole process, so a closed reader shows as EPIPE.
void ignore_sigpipe();

}  // namespace yav::platform
