/*
 * Lists process ids as the numeric entry names under /proc; a directory error ends the walk and
 * returns the ids gathered so far.
 */
#include "platform/process_list.h"

#include <charconv>
#include <filesystem>
#include <string>

namespace yav::platform {

std::vector<std::uint32_t> list_process_ids() {
  std::vector<std::uint32_t> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [p, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names parsed whole count, so "self" or "12a" are skipped, and 0 is dropped.
    if (err == std::errc() && p == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  return pids;
}

}  // namespace yav::platform
