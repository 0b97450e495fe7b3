// Changing this process's environment (reading it is in system.h).
#pragma once

#include <string>

namespace yav::platform {

/// Sets `name` to `value` (the empty text included) for this process and the children it
/// starts afterwards; false when the system refuses (a name with '=' or a NUL, say).
bool set_env(const std::string& name, const std::string& value);

/// Removes `name` from this process's environment; true also when it was not set.
bool unset_env(const std::string& name);

}  // namespace yav::platform
