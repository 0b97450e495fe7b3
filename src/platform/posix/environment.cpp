/*
 * Sets a process environment variable, replacing any existing value, or removes one; each call
 * reports only whether it succeeded.
 */
#include "platform/environment.h"

#include <stdlib.h>

namespace yav::platform {

bool set_env(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool unset_env(const std::string& name) {
  return ::unsetenv(name.c_str()) == 0;
}

}  // namespace yav::platform
