// What the POSIX tests of the child spawner share: a shell child and the pid it writes.
#pragma once

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child.h"
#include "platform/support/test_support.h"

namespace yav::platform::testing {

/// `sh -c script sh args…`.
inline ChildSpec shell(const std::string& script, std::vector<std::string> args = {}) {
  ChildSpec spec;
  spec.argv = {"sh", "-c", script, "sh"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  return spec;
}

/// The pid a child wrote as one line into `file`; 0 until the whole line is there.
inline std::uint32_t pid_from_file(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text || !text->ends_with('\n')) return 0;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size() - 1, pid);
  return ec == std::errc() && end == text->data() + text->size() - 1 ? pid : 0;
}

}  // namespace yav::platform::testing
