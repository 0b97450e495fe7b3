// File-system queries that treat an error as "no": for callers that must never fail on a
// directory they cannot read.
#pragma once

#include <filesystem>
#include <system_error>

namespace yav::platform {

/// True when `path` is a directory; false also when it cannot be examined.
inline bool is_directory_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

/// True when `path` exists; false also when it cannot be examined.
inline bool exists_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

/// Calls `visit(path)` for each entry of `dir` in the order the file system gives; stops
/// quietly at the first entry that cannot be read.
template <typename Visit>
void for_each_entry(const std::filesystem::path& dir, Visit visit) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    visit(it->path());
  }
}

}  // namespace yav::platform
