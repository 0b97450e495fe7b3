// The parse result of one invocation before it becomes records: each level's values by
// argument id, and the subcommand chosen there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace yav::cli {

/// One value, stored with the kind of its argument.
using StoredValue = std::variant<std::string, std::uint64_t, std::uint32_t, std::filesystem::path>;

/// The parse result of one command level.
struct Matches {
  /// Values of positionals and options (defaults filled in); a list keeps every word.
  std::map<std::string, std::vector<StoredValue>, std::less<>> values;
  /// Every flag of the command: true when given, false otherwise.
  std::map<std::string, bool, std::less<>> flags;
  /// The chosen subcommand's own word (an alias arrives as the word); empty when none.
  std::string subcommand;
  std::unique_ptr<Matches> subcommand_matches;
};

}  // namespace yav::cli
