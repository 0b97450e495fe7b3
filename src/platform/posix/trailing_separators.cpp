/*
 * Drops trailing separators from a path, leaving a bare root as it is.
 */
#include "platform/trailing_separators.h"

namespace yav::platform {

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  // a/b/ has an empty filename, so the loop takes its parent_path a/b.
  std::filesystem::path trimmed = path;
  while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
  return trimmed;
}

}  // namespace yav::platform
