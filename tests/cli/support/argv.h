// Command lines for the parser tests.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace yav::cli::testing {

/// "yav" followed by the blank-separated words of `line`.
inline std::vector<std::string> argv_of(std::string_view line) {
  std::vector<std::string> argv{"yav"};
  std::istringstream words{std::string(line)};
  for (std::string word; words >> word;) argv.push_back(word);
  return argv;
}

}  // namespace yav::cli::testing
