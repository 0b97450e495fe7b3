/*
 * Builds the whole command tree as constant CommandSpec data from the tables of command_tables.h
 * and checks it while compiling. kArgsOf turns each record's table fields into an ArgSpec array,
 * spec_of adds the name, about text and hidden flags, and kSubcommandsOf maps the alternatives of
 * a variant, in order, to their specs with help last; Live alone nests the LiveCommands level.
 * kRoot tops the tree, static_assert rejects any table that breaks check's rules, and command_path
 * names a parsed command from the same tables.
 */
#include "cli/command_tree.h"

#include <array>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

#include "cli/command_tables.h"

namespace yav::cli {
namespace {

// The help subcommand's one argument is a list of words, and it gets no --help option of its own.
constexpr ArgSpec kHelpWords{.id = "command", .form = ArgForm::List, .help = kHelpCommandArgHelp};

constexpr CommandSpec kHelpCommand{.name = "help",
                                   .about = kHelpCommandAbout,
                                   .args = std::span<const ArgSpec>(&kHelpWords, 1),
                                   .has_help_option = false};

// The arguments of record `T`, in field order.
template <class T>
constexpr auto kArgsOf = std::apply(
    [](const auto&... field) { return std::array<ArgSpec, sizeof...(field)>{field.arg...}; },
    table(Of<T>{}).fields);

// Declared ahead because kSubcommandsOf expands spec_of before its definition, while spec_of of
// Live uses kSubcommandsOf<LiveCommands>.
template <class T>
constexpr CommandSpec spec_of();

// The commands of the alternatives of `Variant` in order, then `help`.
template <class Variant>
constexpr std::array<CommandSpec, std::variant_size_v<Variant> + 1> kSubcommandsOf = [
]<std::size_t... I>(std::index_sequence<I...>) {
  // One spec per alternative, then help: LiveCommands' 15 alternatives give 16 entries, with help
  // at index 15.
  return std::array<CommandSpec, sizeof...(I) + 1>{
      spec_of<std::variant_alternative_t<I, Variant>>()..., kHelpCommand};
}
(std::make_index_sequence<std::variant_size_v<Variant>>{});

template <class T>
constexpr CommandSpec spec_of() {
  // args points into the static kArgsOf<T>, so the span outlives this function; a local array
  // would dangle.
  constexpr auto table_of_t = table(Of<T>{});
  CommandSpec spec{.name = table_of_t.name,
                   .about = table_of_t.about,
                   .hidden = table_of_t.hidden,
                   .hidden_alias = table_of_t.hidden_alias,
                   .args = kArgsOf<T>};
  if constexpr (std::is_same_v<T, Live>) {
    spec.subcommands = kSubcommandsOf<LiveCommands>;
    spec.subcommand_required = true;
  }
  return spec;
}

constexpr CommandSpec kRoot{.name = kRootName,
                            .about = kRootAbout,
                            .subcommands = kSubcommandsOf<Commands>,
                            .has_version_option = true};

// Compares long names with '_' and '-' as equal: "reply_to" matches "reply-to", while "a_b" and
// "a-c" differ only at the last character and fail.
constexpr bool same_long_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] == '_' ? '-' : a[i]) != (b[i] == '_' ? '-' : b[i])) return false;
  }
  return true;
}

// A table that could not parse as written is a defect of the definitions: it stops the build
// (a throw is not a constant expression), pointing at the rule it breaks.
constexpr bool check(const CommandSpec& spec) {
  // optional_seen and list_seen track positionals only, in declared order.
  bool optional_seen = false;
  bool list_seen = false;
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    const ArgSpec& arg = spec.args[i];
    if (!arg.is_positional()) {
      if (same_long_name(arg.id, "help")) throw std::logic_error("--help is taken");
      for (std::size_t j = 0; j < i; ++j) {
        if (!spec.args[j].is_positional() && same_long_name(spec.args[j].id, arg.id)) {
          throw std::logic_error("duplicate argument name");
        }
      }
    }
    // -h and -V are reserved at every level.
    if (arg.short_name == 'h' || arg.short_name == 'V') throw std::logic_error("short name taken");
    if (!arg.is_positional()) continue;
    // Once a list appears, every later positional fails; once an optional positional appears,
    // every later required one fails.
    if (list_seen) throw std::logic_error("positional after the trailing list");
    if (arg.required && optional_seen) {
      throw std::logic_error("required positional after an optional one");
    }
    if (!spec.subcommands.empty()) throw std::logic_error("positionals beside subcommands");
    optional_seen = optional_seen || !arg.required;
    list_seen = arg.form == ArgForm::List;
  }
  for (std::size_t i = 0; i < spec.subcommands.size(); ++i) {
    const CommandSpec& sub = spec.subcommands[i];
    if (!sub.hidden_alias.empty() && sub.hidden_alias == sub.name) {
      throw std::logic_error("subcommand word registered twice");
    }
    for (std::size_t j = 0; j < i; ++j) {
      const CommandSpec& other = spec.subcommands[j];
      // Both words of sub are compared with both words of each earlier sibling; empty aliases are
      // skipped, and words on different levels are never compared.
      for (std::string_view word : {sub.name, sub.hidden_alias}) {
        if (!word.empty() && (word == other.name || word == other.hidden_alias)) {
          throw std::logic_error("subcommand word registered twice");
        }
      }
    }
    // The recursion checks the live level, the only nested one.
    check(sub);
  }
  return true;
}

static_assert(check(kRoot));

}  // namespace

const CommandSpec& command_tree() {
  return kRoot;
}

std::string command_path(const Commands& command) {
  return std::visit(
      [](const auto& record) -> std::string {
        using T = std::decay_t<decltype(record)>;
        std::string path(table(Of<T>{}).name);
        // For live, the word of the inner alternative follows: a Live holding live::Start gives
        // "live start".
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
