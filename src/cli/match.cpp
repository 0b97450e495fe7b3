/*
 * Parses the argument words against the constant command tree in one forward pass.
 * match_invocation hands the words to a Matcher, whose level reads one command level and sorts
 * each word into an option, a positional or a subcommand. A subcommand starts a recursive level on
 * the same word span at the next word, and its Matches is hung under the parent. Each level keeps
 * its own State, whose given_at indexes drive the duplicate, conflict and required checks in
 * finish; finish then fills in flag entries and defaults. Help, version and every error leave on
 * the unexpected side as a ParseOutcome carrying the finished text.
 */
#include "cli/match.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>

#include "cli/help.h"
#include "cli/unsigned_value.h"
#include "platform/utf8_path.h"

namespace yav::cli {
namespace {

// "-" alone is a value (conventionally standard input); "--" ends the options.
bool looks_like_option(std::string_view word) {
  // Any longer word that starts with '-' counts as an option, so a negative number such as "-5" is
  // never read as a value.
  return word.size() > 1 && word[0] == '-';
}

tl::expected<StoredValue, std::string> convert(const ArgSpec& arg, const std::string& word) {
  auto number = [&](std::uint64_t max) -> tl::expected<std::uint64_t, std::string> {
    auto value = parse_unsigned(word, max);
    if (value) return *value;
    std::string reason(describe(value.error()));
    // Only the TooLarge reason names the bound: "4294967296" for a 32-bit argument adds "(largest
    // is 4294967295)".
    if (value.error() == UnsignedError::TooLarge) reason += fmt::format(" (largest is {})", max);
    return tl::unexpected(
        fmt::format("invalid value '{}' for '{}': {}", word, arg.display(), reason));
  };
  switch (arg.kind) {
    case ValueKind::Unsigned64:
      return number(std::numeric_limits<std::uint64_t>::max()).map([](std::uint64_t v) {
        return StoredValue{v};
      });
    case ValueKind::Unsigned32:
      // The parse is bounded by the 32-bit maximum before the value is narrowed to uint32_t.
      return number(std::numeric_limits<std::uint32_t>::max()).map([](std::uint64_t v) {
        return StoredValue{static_cast<std::uint32_t>(v)};
      });
    case ValueKind::Path:
      return StoredValue{platform::path_from_utf8(word)};
    case ValueKind::Text:
    case ValueKind::None:
      break;
  }
  return StoredValue{word};
}

// The parse of one command level and, through recursion, of the subcommand chosen there.
class Matcher {
 public:
  // The span does not own the words, so they must outlive the Matcher and every level it runs.
  explicit Matcher(std::span<const std::string> words) : words_(words) {}

  tl::expected<Matches, ParseOutcome> level(const CommandSpec& command, const std::string& path,
                                            std::size_t pos);

 private:
  struct State {
    Matches matches;
    // Pointers into command.args in field order; next_positional indexes the one that the next
    // plain word fills.
    std::vector<const ArgSpec*> positionals;
    std::size_t next_positional = 0;
    // Set once a List positional takes its first word; every later word of the level then joins
    // that list.
    bool in_list = false;
    // Set by "--": later option-like words are read as positionals.
    bool only_positionals = false;
    std::map<std::string_view, std::size_t> given_at;  // argument id -> word index
  };

  // The option at `index`; `pos` moves past its value when that is the next word.
  tl::expected<void, ParseOutcome> take_option(const CommandSpec& command, const std::string& path,
                                               std::size_t index, std::size_t& pos, State& state);
  tl::expected<void, ParseOutcome> take_positional(const CommandSpec& command,
                                                   const std::string& path, std::size_t index,
                                                   State& state);
  ParseOutcome help_of_named(const CommandSpec& command, std::string path, std::size_t pos);
  tl::expected<void, ParseOutcome> finish(const CommandSpec& command, const std::string& path,
                                          State& state);

  std::span<const std::string> words_;
};

tl::expected<Matches, ParseOutcome> Matcher::level(const CommandSpec& command,
                                                   const std::string& path, std::size_t pos) {
  State state;
  for (const ArgSpec& arg : command.args) {
    if (arg.is_positional()) state.positionals.push_back(&arg);
  }
  while (pos < words_.size()) {
    // pos already points past the current word, so take_option can advance it over an option's
    // value, and a subcommand level starts at the following word.
    const std::size_t index = pos++;
    const std::string& word = words_[index];
    if (state.in_list) {
      // List words after the first skip conversion and the option checks and are stored as text,
      // even "-h" or "--".
      state.matches.values[std::string(state.positionals.back()->id)].push_back(word);
      continue;
    }
    if (!state.only_positionals && looks_like_option(word)) {
      if (command.has_help_option && (word == "-h" || word == "--help")) {
        return tl::unexpected(ParseOutcome{OutcomeKind::Help, render_help(command, path)});
      }
      if (command.has_version_option && (word == "-V" || word == "--version")) {
        return tl::unexpected(ParseOutcome{OutcomeKind::Version, version_text()});
      }
      // Only a command with positionals treats "--" as the end of options; elsewhere "--" reaches
      // take_option and is rejected as an unexpected argument.
      if (word == "--" && !state.positionals.empty()) {
        state.only_positionals = true;
        continue;
      }
      if (auto taken = take_option(command, path, index, pos, state); !taken) {
        return tl::unexpected(taken.error());
      }
      continue;
    }
    if (!command.subcommands.empty()) {
      // help is caught before the table lookup, so it shows the help of the words after it instead
      // of parsing a help subcommand's arguments.
      if (word == "help") return tl::unexpected(help_of_named(command, path, pos));
      const CommandSpec* sub = command.find_subcommand(word);
      if (sub == nullptr) {
        return tl::unexpected(failure(OutcomeKind::UnrecognizedSubcommand,
                                      fmt::format("unrecognized subcommand '{}'", word),
                                      usage_line(command, path)));
      }
      auto sub_matches = level(*sub, fmt::format("{} {}", path, sub->name), pos);
      if (!sub_matches) return tl::unexpected(std::move(sub_matches.error()));
      state.matches.subcommand = std::string(sub->name);
      state.matches.subcommand_matches = std::make_unique<Matches>(std::move(*sub_matches));
      // The subcommand level has consumed every remaining word, so this level stops and runs only
      // its own final checks.
      break;
    }
    if (auto taken = take_positional(command, path, index, state); !taken) {
      return tl::unexpected(taken.error());
    }
  }
  if (auto finished = finish(command, path, state); !finished) {
    return tl::unexpected(finished.error());
  }
  return std::move(state.matches);
}

tl::expected<void, ParseOutcome> Matcher::take_option(const CommandSpec& command,
                                                      const std::string& path, std::size_t index,
                                                      std::size_t& pos, State& state) {
  const std::string& word = words_[index];
  const std::string usage = usage_line(command, path);
  const ArgSpec* arg = nullptr;
  std::optional<std::string> inline_value;
  // A long word splits at its first '=': "--reply-to=gamma" looks up "--reply-to" with the inline
  // value "gamma", and "--reply-to=" gives an empty one.
  if (word.starts_with("--")) {
    const std::string_view body = std::string_view(word).substr(2);
    const auto equals = body.find('=');
    const std::string name = "--" + std::string(body.substr(0, equals));
    if (equals != std::string_view::npos) inline_value = std::string(body.substr(equals + 1));
    for (const ArgSpec& candidate : command.args) {
      // The loop does not stop at a match, so if two arguments share a long name, the last one in
      // field order is used.
      if (!candidate.is_positional() && candidate.long_name() == name) arg = &candidate;
    }
  } else {
    for (const ArgSpec& candidate : command.args) {
      if (candidate.short_name != '\0' && candidate.short_name == word[1]) arg = &candidate;
    }
    if (arg != nullptr && word.size() > 2) {
      std::string_view rest = std::string_view(word).substr(2);
      // A short option takes what follows its letter, with one optional '=': "-m=hi" and "-mhi"
      // both give "hi".
      if (rest.starts_with('=')) rest.remove_prefix(1);
      inline_value = std::string(rest);
    }
  }
  if (arg == nullptr) {
    return tl::unexpected(failure(OutcomeKind::UnexpectedArgument,
                                  fmt::format("unexpected argument '{}' found", word), usage));
  }
  // A second use of the same argument is rejected instead of overwriting the first; the kept index
  // also sets the order of the exclusion message in finish.
  if (state.given_at.contains(arg->id)) {
    return tl::unexpected(failure(
        OutcomeKind::Conflict,
        fmt::format("the argument '{}' cannot be used multiple times", arg->display()), usage));
  }
  state.given_at.emplace(arg->id, index);
  if (arg->form == ArgForm::Flag) {
    // A flag written with a value, such as "--all=x", or "-ax" where 'a' is its short name, fails
    // here.
    if (inline_value) {
      return tl::unexpected(
          failure(OutcomeKind::UnexpectedArgument,
                  fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                              *inline_value, arg->display()),
                  usage));
    }
    state.matches.flags[std::string(arg->id)] = true;
    return {};
  }
  if (!inline_value) {
    // The next word becomes the value unless there is none or it looks like an option, so
    // "--timeout -1" fails while "-" alone is accepted.
    if (pos >= words_.size() || looks_like_option(words_[pos])) {
      return tl::unexpected(
          failure(OutcomeKind::InvalidValue,
                  fmt::format("a value is required for '{}' but none was supplied", arg->display()),
                  usage));
    }
    inline_value = words_[pos++];
  }
  auto value = convert(*arg, *inline_value);
  if (!value) return tl::unexpected(failure(OutcomeKind::InvalidValue, value.error(), usage));
  state.matches.values[std::string(arg->id)].push_back(std::move(*value));
  return {};
}

tl::expected<void, ParseOutcome> Matcher::take_positional(const CommandSpec& command,
                                                          const std::string& path,
                                                          std::size_t index, State& state) {
  const std::string& word = words_[index];
  // Once every positional is filled and none of them is a list, one more plain word is an
  // unexpected argument.
  if (state.next_positional >= state.positionals.size()) {
    return tl::unexpected(failure(OutcomeKind::UnexpectedArgument,
                                  fmt::format("unexpected argument '{}' found", word),
                                  usage_line(command, path)));
  }
  const ArgSpec& arg = *state.positionals[state.next_positional];
  auto value = convert(arg, word);
  if (!value) {
    return tl::unexpected(
        failure(OutcomeKind::InvalidValue, value.error(), usage_line(command, path)));
  }
  state.matches.values[std::string(arg.id)].push_back(std::move(*value));
  state.given_at.emplace(arg.id, index);
  // A list does not advance next_positional; it sets in_list, so level appends all later words to
  // it.
  if (arg.form == ArgForm::List) {
    state.in_list = true;
  } else {
    ++state.next_positional;
  }
  return {};
}

// `help` in a subcommand position: the help of the command that the following words name.
ParseOutcome Matcher::help_of_named(const CommandSpec& command, std::string path, std::size_t pos) {
  const CommandSpec* target = &command;
  // Each following word descends one level: "yav help live fork" yields the help of "yav live
  // fork", and "help" alone yields this command's help.
  for (; pos < words_.size(); ++pos) {
    const CommandSpec* sub = target->find_subcommand(words_[pos]);
    if (sub == nullptr) {
      return failure(OutcomeKind::UnrecognizedSubcommand,
                     fmt::format("unrecognized subcommand '{}'", words_[pos]),
                     usage_line(*target, path));
    }
    target = sub;
    path += fmt::format(" {}", sub->name);
  }
  return ParseOutcome{OutcomeKind::Help, render_help(*target, path)};
}

// The checks after the last word, then the defaults: a default is parsed as if given.
tl::expected<void, ParseOutcome> Matcher::finish(const CommandSpec& command,
                                                 const std::string& path, State& state) {
  const std::string usage = usage_line(command, path);
  for (const ArgSpec& arg : command.args) {
    if (arg.excludes.empty()) continue;
    const auto mine = state.given_at.find(arg.id);
    const auto other = state.given_at.find(arg.excludes);
    if (mine == state.given_at.end() || other == state.given_at.end()) continue;
    // The excluded id must name an argument of this command, because the search result is
    // dereferenced without a check.
    const auto& excluded = *std::find_if(command.args.begin(), command.args.end(),
                                         [&](const ArgSpec& a) { return a.id == arg.excludes; });
    // The pair is named in the order written, so an excluded argument that came first is named
    // first.
    const bool mine_first = mine->second < other->second;
    return tl::unexpected(failure(OutcomeKind::Conflict,
                                  fmt::format("the argument '{}' cannot be used with '{}'",
                                              mine_first ? arg.display() : excluded.display(),
                                              mine_first ? excluded.display() : arg.display()),
                                  usage));
  }
  std::string missing;
  for (const ArgSpec& arg : command.args) {
    // Every missing required argument is collected, one per indented line, so the message lists
    // them all at once; a list counts as given from its first word.
    if (arg.required && !state.given_at.contains(arg.id)) missing += "\n  " + arg.display();
  }
  if (!missing.empty()) {
    return tl::unexpected(failure(
        OutcomeKind::MissingRequired,
        fmt::format("the following required arguments were not provided:{}", missing), usage));
  }
  if (command.subcommand_required && state.matches.subcommand.empty()) {
    // A missing required subcommand shows the full help as a usage failure, not an error message.
    return tl::unexpected(ParseOutcome{OutcomeKind::UsageFailure, render_help(command, path)});
  }
  for (const ArgSpec& arg : command.args) {
    if (arg.form == ArgForm::Flag) {
      // try_emplace keeps a given flag's true and adds false for each flag not given, so extract
      // finds an entry for every flag.
      state.matches.flags.try_emplace(std::string(arg.id), false);
    } else if (arg.default_text && !state.given_at.contains(arg.id)) {
      auto value = convert(arg, std::string(*arg.default_text));
      // Default texts are constant table data, so one that fails to convert is thrown as
      // logic_error instead of being reported to the user.
      if (!value) throw std::logic_error("default does not parse: " + value.error());
      state.matches.values[std::string(arg.id)].push_back(std::move(*value));
    }
  }
  return {};
}

}  // namespace

ParseOutcome failure(OutcomeKind kind, std::string_view message, std::string_view usage) {
  return ParseOutcome{
      kind, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                        usage)};
}

tl::expected<Matches, ParseOutcome> match_invocation(const CommandSpec& root,
                                                     std::span<const std::string> argv) {
  const std::string path(root.name);
  // With no word after the program path, or no words at all, the root's help is returned as a
  // usage failure.
  if (argv.size() <= 1) {
    return tl::unexpected(ParseOutcome{OutcomeKind::UsageFailure, render_help(root, path)});
  }
  // Matching starts at index 1 and skips the program path; messages show the root's name as the
  // path, not argv[0].
  return Matcher(argv).level(root, path, 1);
}

}  // namespace yav::cli
