/*
 * Runs waited-for children through the build's backend, either capturing their output or sharing
 * this process's, and holds the environment-name check that both backends apply before they change
 * a child's environment.
 */
#include "platform/child.h"

#include <fmt/format.h>

#include "platform/backend.h"

// What both spawners share; starting and waiting are the backend's.
namespace yav::platform {

tl::expected<ChildResult, SpawnError> run_captured(const ChildSpec& spec) {
  return backend::run_child(spec, backend::ChildOutput::Capture);
}

tl::expected<ChildResult, SpawnError> run_inherited(const ChildSpec& spec) {
  return backend::run_child(spec, backend::ChildOutput::Inherit);
}

namespace backend {

// "PATH" passes, while "", "A=B" and a name holding a NUL are refused; a std::string may contain a
// NUL, so it is searched for too.
bool is_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

SpawnError invalid_env_name(const std::string& name) {
  return SpawnError{SpawnErrorKind::Failed,
                    fmt::format("invalid environment variable name '{}'", name)};
}

}  // namespace backend
}  // namespace yav::platform
