/*
 * Derives an argument's displayed spellings from its id and looks up a command's subcommands by
 * word.
 */
#include "cli/grammar.h"

#include <algorithm>
#include <cctype>

namespace yav::cli {

std::string ArgSpec::long_name() const {
  std::string name = "--";
  for (char c : id) name += c == '_' ? '-' : c;
  return name;
}

std::string ArgSpec::value_name() const {
  std::string name;
  // The cast to unsigned char keeps std::toupper defined for bytes above 127.
  for (char c : id) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

std::string ArgSpec::display() const {
  switch (form) {
    case ArgForm::Positional:
      return required ? "<" + value_name() + ">" : "[" + value_name() + "]";
    case ArgForm::List:
      return "[" + value_name() + "]...";
    case ArgForm::Option:
      return long_name() + " <" + value_name() + ">";
    case ArgForm::Flag:
      return long_name();
  }
  // Reached only for a form value outside the four enumerators.
  return {};
}

const CommandSpec* CommandSpec::find_subcommand(std::string_view word) const {
  auto found = std::find_if(subcommands.begin(), subcommands.end(), [&](const CommandSpec& sub) {
    // The emptiness check keeps an empty word from matching every subcommand that has no alias.
    return sub.name == word || (!sub.hidden_alias.empty() && sub.hidden_alias == word);
  });
  return found == subcommands.end() ? nullptr : &*found;
}

}  // namespace yav::cli
