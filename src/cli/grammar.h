// The command tree as the parser and the help renderer see it: names, texts and arguments,
// without the record types they fill (those bindings live in command_tables.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace yav::cli {

/// How an argument is written on the command line.
enum class ArgForm {
  Positional,  ///< one word in its place among the positionals
  Option,      ///< `--name <VALUE>`
  Flag,        ///< `--name`, no value
  List,        ///< the trailing positional: every word from its first one on
};

/// What one value word must look like.
enum class ValueKind {
  Text,        ///< any word, unchanged
  Unsigned64,  ///< decimal digits, 0 to 2^64-1
  Unsigned32,  ///< decimal digits, 0 to 2^32-1
  Path,        ///< any word, taken as a file path
  None,        ///< a flag
};

/// One argument of a command.
struct ArgSpec {
  std::string_view id{};  ///< the field name; gives the long name and the value name
  ArgForm form = ArgForm::Positional;
  ValueKind kind = ValueKind::Text;
  bool required = false;
  std::optional<std::string_view> default_text{};  ///< parsed as if given when absent
  std::string_view help{};
  char short_name = '\0';       ///< `-m`; '\0' for none
  std::string_view excludes{};  ///< id of an argument that may not be given with this one

  /// "--reply-to" for `reply_to`.
  std::string long_name() const;
  /// "REPLY_TO" for `reply_to`.
  std::string value_name() const;
  /// The argument as usage and messages show it: "<ID>", "[MODE]", "[MESSAGE]...",
  /// "--timeout <TIMEOUT>", "--all".
  std::string display() const;
  constexpr bool is_positional() const {
    return form == ArgForm::Positional || form == ArgForm::List;
  }
};

/// One command of the tree, with its subcommands when it has any. The tree is constant data
/// laid out by the compiler, so a parse builds nothing before it reads the words.
struct CommandSpec {
  std::string_view name{};
  std::string_view about{};
  bool hidden = false;                         ///< left out of the parent's help listing
  std::string_view hidden_alias{};             ///< a further word for this command, never shown
  std::span<const ArgSpec> args{};             ///< in field order
  std::span<const CommandSpec> subcommands{};  ///< in registration order, `help` last
  bool subcommand_required = false;            ///< usage shows <COMMAND> rather than [COMMAND]
  bool has_help_option = true;                 ///< -h, --help
  bool has_version_option = false;             ///< -V, --version (the root only)

  /// The subcommand named by `word` (its name or hidden alias, exactly), `help` included.
  const CommandSpec* find_subcommand(std::string_view word) const;
};

}  // namespace yav::cli
