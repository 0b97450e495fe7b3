#include "cli/command_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>
#include <variant>

#include "cli/command_tables.h"

namespace yav::cli {
namespace {

CommandSpec help_command() {
  ArgSpec words;
  words.id = "command";
  words.form = ArgForm::List;
  words.help = kHelpCommandArgHelp;
  CommandSpec help;
  help.name = "help";
  help.about = kHelpCommandAbout;
  help.args = {words};
  help.has_help_option = false;
  return help;
}

// A table that could not parse as written is a defect of the definitions, found the first
// time the tree is built.
void check(const CommandSpec& spec) {
  std::set<std::string> names{"--help"};
  bool optional_seen = false;
  bool list_seen = false;
  for (const ArgSpec& arg : spec.args) {
    auto fail = [&](std::string_view why) {
      throw std::logic_error(
          fmt::format("command '{}', argument '{}': {}", spec.name, arg.id, why));
    };
    if (!arg.is_positional() && !names.insert(arg.long_name()).second) fail("duplicate name");
    if (arg.short_name == 'h' || arg.short_name == 'V') fail("short name taken");
    if (!arg.is_positional()) continue;
    if (list_seen) fail("positional after the trailing list");
    if (arg.required && optional_seen) fail("required positional after an optional one");
    optional_seen = optional_seen || !arg.required;
    list_seen = arg.form == ArgForm::List;
  }
  if (!spec.subcommands.empty() &&
      std::any_of(spec.args.begin(), spec.args.end(), [](auto& a) { return a.is_positional(); })) {
    throw std::logic_error(fmt::format("command '{}': positionals beside subcommands", spec.name));
  }
  std::set<std::string_view> words;
  for (const CommandSpec& sub : spec.subcommands) {
    if (!words.insert(sub.name).second ||
        (!sub.hidden_alias.empty() && !words.insert(sub.hidden_alias).second)) {
      throw std::logic_error(fmt::format("subcommand word '{}' registered twice", sub.name));
    }
  }
}

template <class Variant>
std::vector<CommandSpec> specs_of();

template <class T>
CommandSpec spec_of() {
  constexpr auto table_of_t = table(Of<T>{});
  CommandSpec spec;
  spec.name = table_of_t.name;
  spec.about = table_of_t.about;
  spec.hidden = table_of_t.hidden;
  spec.hidden_alias = table_of_t.hidden_alias;
  std::apply([&](const auto&... field) { (spec.args.push_back(field.arg), ...); },
             table_of_t.fields);
  if constexpr (std::is_same_v<T, Live>) {
    spec.subcommands = specs_of<LiveCommands>();
    spec.subcommands.push_back(help_command());
    spec.subcommand_required = true;
  }
  check(spec);
  return spec;
}

template <class Variant>
std::vector<CommandSpec> specs_of() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::vector<CommandSpec>{spec_of<std::variant_alternative_t<I, Variant>>()...};
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});
}

CommandSpec build_tree() {
  CommandSpec root;
  root.name = kRootName;
  root.about = kRootAbout;
  root.subcommands = specs_of<Commands>();
  root.has_version_option = true;
  root.subcommands.push_back(help_command());
  check(root);
  return root;
}

}  // namespace

const CommandSpec& command_tree() {
  static const CommandSpec tree = build_tree();
  return tree;
}

std::string command_path(const Commands& command) {
  return std::visit(
      [](const auto& record) -> std::string {
        using T = std::decay_t<decltype(record)>;
        std::string path(table(Of<T>{}).name);
        if constexpr (std::is_same_v<T, Live>) {
          path += ' ';
          path += std::visit(
              [](const auto& sub) { return table(Of<std::decay_t<decltype(sub)>>{}).name; },
              record.command);
        }
        return path;
      },
      command);
}

}  // namespace yav::cli
