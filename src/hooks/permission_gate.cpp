#include "hooks/permission_gate.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/json.h"
#include "base/perch_id.h"
#include "base/text.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::hooks {
namespace {

// A word of the command after quote removal. `program` marks `$YAV` or `$LIVE`, the only
// expansions the gate lets through.
struct Word {
  std::string text;
  enum class Program { None, Yav, Live } program = Program::None;
};

// Characters that stand for themselves in an unquoted word. Everything else the shell could
// read as an operator, an expansion, a glob or a comment.
bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
}

// Reads one simple command line: words, at most one `|` and at most one here-document
// operator at its end. Fails (none) on anything else.
struct Line {
  std::vector<std::vector<Word>> segments{1};
  std::optional<std::string> heredoc_delimiter;
  bool heredoc_quoted = false;
  bool heredoc_strip_tabs = false;
};

std::optional<Word> read_program(std::string_view line, std::size_t& at) {
  static constexpr std::pair<std::string_view, Word::Program> kForms[] = {
      {"\"${YAV}\"", Word::Program::Yav}, {"\"$YAV\"", Word::Program::Yav},
      {"${YAV}", Word::Program::Yav},     {"$YAV", Word::Program::Yav},
      {"${LIVE}", Word::Program::Live},   {"$LIVE", Word::Program::Live},
  };
  for (const auto& [form, program] : kForms) {
    if (line.substr(at).starts_with(form)) {
      const std::size_t end = at + form.size();
      if (end < line.size() && line[end] != ' ' && line[end] != '\t') return std::nullopt;
      at = end;
      return Word{"", program};
    }
  }
  return std::nullopt;
}

// Whether the inside of a "…" word is read as its own text: nothing the shell expands (`$`,
// backquote, `!`), and a backslash only where the program's path may hold one (a Windows path
// as Claude Code substitutes it), and then only before a character that keeps it literal.
bool literal_in_double_quotes(std::string_view inner, bool program) {
  if (inner.find_first_of("$`!") != std::string_view::npos) return false;
  for (std::size_t i = inner.find('\\'); i != std::string_view::npos; i = inner.find('\\', i + 1)) {
    if (!program || i + 1 == inner.size() || inner[i + 1] == '\\' || inner[i + 1] == '\n') {
      return false;
    }
  }
  return true;
}

// One word from `at`: unquoted plain characters, '…' (literal), "…" as
// `literal_in_double_quotes` allows (`program`: the word that names the program), and `\'`.
// Returns none on any other character.
std::optional<Word> read_word(std::string_view line, std::size_t& at, bool& quoted,
                              bool program = false) {
  Word word;
  quoted = false;
  const std::size_t start = at;
  while (at < line.size()) {
    const char c = line[at];
    if (c == ' ' || c == '\t' || c == '|' || c == '<') break;
    if (c == '\'') {
      const auto close = line.find('\'', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.text.append(line.substr(at + 1, close - at - 1));
      at = close + 1;
      quoted = true;
    } else if (c == '"') {
      const auto close = line.find('"', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      const auto inner = line.substr(at + 1, close - at - 1);
      if (!literal_in_double_quotes(inner, program)) return std::nullopt;
      word.text.append(inner);
      at = close + 1;
      quoted = true;
    } else if (c == '\\' && at + 1 < line.size() && line[at + 1] == '\'') {
      word.text.push_back('\'');
      at += 2;
      quoted = true;
    } else if (plain(c)) {
      word.text.push_back(c);
      ++at;
    } else {
      return std::nullopt;
    }
  }
  if (at == start) return std::nullopt;
  return word;
}

std::optional<Line> read_line(std::string_view line) {
  Line out;
  std::size_t at = 0;
  auto skip_blanks = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  };
  skip_blanks();
  while (at < line.size()) {
    if (out.heredoc_delimiter) return std::nullopt;  // nothing after the here-document
    const char c = line[at];
    if (c == '|') {
      if (out.segments.back().empty() || out.segments.size() == 2) return std::nullopt;
      out.segments.emplace_back();
      ++at;
    } else if (c == '<') {
      if (!line.substr(at).starts_with("<<") || line.substr(at).starts_with("<<<")) {
        return std::nullopt;
      }
      at += 2;
      if (at < line.size() && line[at] == '-') {
        out.heredoc_strip_tabs = true;
        ++at;
      }
      skip_blanks();
      bool quoted = false;
      auto delimiter = read_word(line, at, quoted);
      if (!delimiter || delimiter->text.empty()) return std::nullopt;
      out.heredoc_delimiter = delimiter->text;
      out.heredoc_quoted = quoted;
    } else if (out.segments.back().empty() && (c == '$' || c == '"')) {
      auto program = read_program(line, at);
      if (!program) {
        bool quoted = false;
        auto word = read_word(line, at, quoted, true);
        if (!word) return std::nullopt;
        out.segments.back().push_back(std::move(*word));
      } else {
        out.segments.back().push_back(std::move(*program));
      }
    } else {
      bool quoted = false;
      auto word = read_word(line, at, quoted);
      if (!word) return std::nullopt;
      out.segments.back().push_back(std::move(*word));
    }
    skip_blanks();
  }
  if (out.segments.back().empty()) return std::nullopt;
  return out;
}

// The here-document's body must end with its delimiter line and nothing after it; an
// unquoted delimiter expands the body, so such a body may hold nothing to expand.
bool heredoc_closes(const Line& line, std::string_view rest) {
  std::size_t at = 0;
  while (at < rest.size()) {
    const auto lf = rest.find('\n', at);
    std::string_view body_line =
        rest.substr(at, lf == std::string_view::npos ? rest.npos : lf - at);
    const std::size_t next = lf == std::string_view::npos ? rest.size() : lf + 1;
    std::string_view bare = body_line;
    if (line.heredoc_strip_tabs) {
      while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
    }
    if (bare == *line.heredoc_delimiter) {
      return rest.find_first_not_of(" \t\n", next) == std::string_view::npos;
    }
    if (!line.heredoc_quoted && body_line.find_first_of("$`\\") != std::string_view::npos) {
      return false;
    }
    at = next;
  }
  return false;
}

// Where the command's first line ends: at the first line feed outside quotes. A line feed
// inside single quotes belongs to a literal word (a message body of several lines); one inside
// double quotes ends the line there, which leaves that quote open and the line refused.
std::size_t line_end(std::string_view command) {
  bool single = false;
  bool dbl = false;
  for (std::size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (single) {
      if (c == '\'') single = false;
    } else if (c == '\n') {
      return i;
    } else if (dbl) {
      if (c == '"') dbl = false;
    } else if (c == '\\') {
      ++i;  // an escaped character opens nothing (the line's reader refuses most escapes)
    } else if (c == '\'') {
      single = true;
    } else if (c == '"') {
      dbl = true;
    }
  }
  return std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What an `echo` that reads backslash escapes (zsh's, dash's, `echo -e`) prints for `text`:
// \xHH, \0NNN, \NNN, \uHHHH and \UHHHHHHHH become the character they stand for (anything
// beyond ASCII as one byte that forms no tag); other text stays as it is.
std::string echo_escapes_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char kind = text[i + 1];
    std::size_t at = i + 2;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    if (kind == 'x' || kind == 'u' || kind == 'U') {
      const std::size_t most = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
      while (digits < most && at < text.size() && hex_value(text[at]) >= 0) {
        value = value * 16 + static_cast<std::uint32_t>(hex_value(text[at++]));
        ++digits;
      }
    } else if (kind >= '0' && kind <= '7') {
      // \0NNN: up to three digits after the 0 (a bare \0 is a NUL); \NNN: up to three.
      if (kind != '0') at = i + 1;
      std::size_t octal = 0;
      while (octal < 3 && at < text.size() && text[at] >= '0' && text[at] <= '7') {
        value = value * 8 + static_cast<std::uint32_t>(text[at++] - '0');
        ++octal;
      }
      digits = 1;
    }
    if (digits == 0) {
      out.push_back(text[i]);
      continue;
    }
    out.push_back(value < 0x80 ? static_cast<char>(value) : '?');
    i = at - 1;
  }
  return out;
}

// The opening of an EVENT envelope or an EVENT-PART line, in any case (the wrapper's
// readers ignore it): `<event` where no longer name goes on (`<events>` is prose).
bool holds_event_tag(std::string_view text) {
  const std::string lower = base::ascii_lower(text);
  constexpr std::string_view kTag = "<event";
  for (auto at = lower.find(kTag); at != std::string::npos; at = lower.find(kTag, at + 1)) {
    const std::size_t next = at + kTag.size();
    if (next == lower.size()) return true;
    const char c = lower[next];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return true;
  }
  return false;
}

// Whether the body an invocation reads on standard input is or holds an EVENT envelope: the
// words fed by `echo` or `printf` (also as an escape-reading `echo` prints them), or the
// here-document's lines.
bool body_holds_envelope(const Line& line, std::string_view heredoc) {
  if (line.heredoc_delimiter) return holds_event_tag(heredoc);
  if (line.segments.size() != 2) return false;
  std::string fed;
  for (const Word& word : line.segments[0]) {
    fed += word.text;
    fed.push_back(' ');
  }
  return holds_event_tag(fed) || holds_event_tag(echo_escapes_decoded(fed));
}

// Whether the body an invocation reads on standard input begins with the marker by which a
// delivered text names its sender: sent without a sender, such a body would pose as a message
// from whoever it names. Leading blanks and line feeds are passed over (a command may trim
// them), and an escape-reading `echo`'s reading counts too.
bool body_names_sender(const Line& line, std::string_view heredoc) {
  constexpr std::string_view kMarker = "__REPLY_TO__:";
  auto begins_with_marker = [&](std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text.substr(first).starts_with(kMarker);
  };
  if (line.heredoc_delimiter) return begins_with_marker(heredoc);
  if (line.segments.size() != 2) return false;
  const auto& feed = line.segments[0];
  // The words after `echo` and its options, or after `printf '%s\n'`.
  std::size_t first = 1;
  if (feed[0].text == "printf") {
    first = 2;
  } else {
    while (first < feed.size() && feed[first].text.size() > 1 &&
           feed[first].text.find_first_not_of("neE", 1) == std::string::npos &&
           feed[first].text[0] == '-') {
      ++first;
    }
  }
  std::string fed;
  for (std::size_t i = first; i < feed.size(); ++i) {
    if (i > first) fed.push_back(' ');
    fed += feed[i].text;
  }
  return begins_with_marker(fed) || begins_with_marker(echo_escapes_decoded(fed));
}

// Whether `word` names this executable, `self_exe`: as it is, or, where the system also takes
// `\` as a separator, with either separator (a Windows path as Claude Code substitutes it, or
// in the forward-slash form of `$YAV` and of the commands yav prints). Elsewhere a backslash
// is part of a file name, so a word that differs in one names another file.
bool names_self(std::string_view word, std::string_view self_exe) {
  if (self_exe.empty()) return false;
  if (word == self_exe) return true;
  if constexpr (std::filesystem::path::preferred_separator == '/') {
    return false;
  } else {
    auto forward = [](std::string_view text) {
      std::string out(text);
      std::replace(out.begin(), out.end(), '\\', '/');
      if (out.starts_with("//?/")) out.erase(0, 4);
      return out;
    };
    return forward(word) == forward(self_exe);
  }
}

bool valid_id(const std::string& text) {
  return base::validate_id(text).has_value();
}

// The session's own perch as the gate knows it: the one the hooks found, else the one that
// stopped in the session, looked up the first time a command names a perch as its own.
class Own {
 public:
  Own(const std::optional<std::string>& found, const StoppedPerchLookup* stopped)
      : found_(found), stopped_(found || !stopped || !*stopped ? nullptr : stopped) {}

  bool is(const std::string& text) const {
    if (found_) return text == *found_;
    if (!stopped_) return false;
    if (!looked_up_) looked_up_ = (*stopped_)();
    return *looked_up_ && text == **looked_up_;
  }

 private:
  const std::optional<std::string>& found_;
  const StoppedPerchLookup* stopped_;
  mutable std::optional<std::optional<std::string>> looked_up_;
};

bool is_own(const std::string& text, const Own& own) {
  return own.is(text);
}

// The arguments after the program: flags from `flags`, options from `options` (each taking
// one perch id), and the rest as positionals in order.
struct Args {
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> positionals;
};

std::optional<Args> split_args(const std::vector<std::string>& words,
                               std::initializer_list<std::string_view> flags,
                               std::initializer_list<std::string_view> options) {
  Args args;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("-")) {
      args.positionals.push_back(w);
    } else if (std::find(flags.begin(), flags.end(), w) != flags.end()) {
      if (std::find(args.flags.begin(), args.flags.end(), w) != args.flags.end()) {
        return std::nullopt;
      }
      args.flags.push_back(w);
    } else if (std::find(options.begin(), options.end(), w) != options.end() &&
               i + 1 < words.size() && valid_id(words[i + 1]) && args.options.empty()) {
      args.options.emplace_back(w, words[++i]);
    } else {
      return std::nullopt;
    }
  }
  return args;
}

bool list_flags_only(const std::vector<std::string>& words) {
  auto args = split_args(words, {"--all", "--offline", "--here", "--verbose"}, {});
  return args && args->positionals.empty();
}

// Whether the words after `live` are allowed.
bool live_allows(const std::vector<std::string>& words, bool stdin_body, const Own& own) {
  if (words.empty()) return false;
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (words[0] == "commune") return rest.size() == 1 && is_own(rest[0], own);
  if (stdin_body) return false;
  if (words[0] == "list") return list_flags_only(rest);
  if (words[0] == "pick-spec") {
    auto args = split_args(rest, {}, {"--resolve"});
    return args && args->positionals.empty();
  }
  if (words[0] == "start" || words[0] == "revive" || words[0] == "psyche-download") {
    return rest.size() == 1 && is_own(rest[0], own);
  }
  return false;
}

// Whether `words` (the subcommand and its arguments) are allowed; `stdin_body` tells whether
// a body reaches it on standard input.
bool invocation_allows(const std::vector<std::string>& words, bool stdin_body, const Own& own) {
  if (words.empty()) return false;
  const std::string& name = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (name == "live") return live_allows(rest, stdin_body, own);
  const bool takes_body = name == "send" || name == "reply" || name == "ring";
  if (stdin_body && !takes_body) return false;
  if (name == "list") return list_flags_only(rest);
  if (name == "whoami") return rest.empty();
  if (name == "send") {
    // The sender is the agent's own perch, or left out (a message from nobody in particular).
    auto args = split_args(rest, {"--deferred"}, {"--reply-to"});
    if (!args) return false;
    const auto& p = args->positionals;
    if (!args->options.empty()) return p.empty() || (p.size() == 1 && is_own(p[0], own));
    return (p.size() == 1 && valid_id(p[0])) ||
           (p.size() == 2 && valid_id(p[0]) && is_own(p[1], own));
  }
  if (name == "reply" || name == "ring") {
    return rest.size() == 2 && valid_id(rest[0]) && is_own(rest[1], own);
  }
  if (name == "poll") {
    auto args = split_args(rest, {"--live", "--once"}, {});
    if (!args) return false;
    const auto& p = args->positionals;
    return (p.size() == 1 || (p.size() == 2 && p[1] == "listen")) && is_own(p[0], own);
  }
  if (name == "new-alarm") {
    // new-alarm <own> <time> [--] <message words…>: every word after `--` is message text.
    if (rest.size() < 3 || !is_own(rest[0], own) || rest[1].starts_with("-")) return false;
    bool words_only = false;
    for (std::size_t i = 2; i < rest.size(); ++i) {
      if (!words_only && rest[i] == "--") {
        words_only = true;
      } else if (!words_only && rest[i].starts_with("-")) {
        return false;
      }
    }
    return rest.back() != "--";
  }
  return false;
}

bool allows_command(std::string_view command, std::string_view self_exe, const Own& own) {
  while (!command.empty() &&
         (command.back() == '\n' || command.back() == ' ' || command.back() == '\t')) {
    command.remove_suffix(1);
  }
  const auto lf = line_end(command);
  auto line = read_line(command.substr(0, lf));
  if (!line) return false;
  std::string rest;
  if (line->heredoc_delimiter) {
    if (lf == std::string_view::npos || line->segments.size() != 1) return false;
    // The trailing line feeds were cut above; the delimiter line may be the last.
    rest = command.substr(lf + 1);
    rest.push_back('\n');
    if (!heredoc_closes(*line, rest)) return false;
  } else if (lf != std::string_view::npos) {
    return false;
  }

  // `echo '…' | <invocation>` or `printf '%s\n' '…' | <invocation>`: literal words only.
  if (line->segments.size() == 2) {
    const auto& feed = line->segments[0];
    const bool by_echo = feed[0].text == "echo" && feed.size() >= 2;
    const bool by_printf = feed[0].text == "printf" && feed.size() >= 3 && feed[1].text == "%s\\n";
    if (feed[0].program != Word::Program::None || (!by_echo && !by_printf)) return false;
  }
  const auto& invocation = line->segments.back();
  std::vector<std::string> words;
  switch (invocation[0].program) {
    case Word::Program::Yav:
      break;
    case Word::Program::Live:
      words.emplace_back("live");
      break;
    case Word::Program::None:
      if (!names_self(invocation[0].text, self_exe)) return false;
      break;
  }
  for (std::size_t i = 1; i < invocation.size(); ++i) {
    if (invocation[i].program != Word::Program::None) return false;
    words.push_back(invocation[i].text);
  }
  const bool stdin_body = line->segments.size() == 2 || line->heredoc_delimiter.has_value();
  // A body that is or holds an envelope could pose as a control message or as another
  // sender's message: the user decides on it.
  if (stdin_body && body_holds_envelope(*line, rest)) return false;
  if (stdin_body && body_names_sender(*line, rest)) return false;
  return invocation_allows(words, stdin_body, own);
}

}  // namespace

bool gate_allows_command(std::string_view command, std::string_view self_exe,
                         const std::optional<std::string>& own_perch) {
  return allows_command(command, self_exe, Own(own_perch, nullptr));
}

bool gate_allows(std::string_view input, const std::optional<std::string>& own_perch,
                 const StoppedPerchLookup& stopped_perch) {
  if (platform::get_env(std::string(kPermissionGateEnv)) == "0") return false;
  // This hook runs before every tool call: most inputs are told apart by a plain search,
  // without parsing them (any input this lets through is parsed and checked in full).
  if (input.find("\"Bash\"") == std::string_view::npos &&
      input.find("\"Monitor\"") == std::string_view::npos) {
    return false;
  }
  std::string self_exe;
  if (input.find("YAV") == std::string_view::npos && input.find("LIVE") == std::string_view::npos) {
    // The executable named by its path: its file name is searched for, which JSON never
    // escapes, while a Windows path's backslashes stand doubled in the raw input. The decoded
    // command is then compared in full.
    const std::filesystem::path exe = platform::self_executable();
    const std::string name = platform::utf8_of(exe.filename());
    if (name.empty() || input.find(name) == std::string_view::npos) return false;
    self_exe = platform::utf8_of(exe);
  }
  auto root = base::parse_json(input);
  if (!root || !root->is_object()) return false;
  const auto tool = root->find("tool_name");
  if (tool == root->end() || !tool->is_string() || (*tool != "Bash" && *tool != "Monitor")) {
    return false;
  }
  const auto tool_input = root->find("tool_input");
  if (tool_input == root->end() || !tool_input->is_object()) return false;
  const auto command = tool_input->find("command");
  if (command == tool_input->end() || !command->is_string()) return false;
  if (self_exe.empty()) self_exe = platform::utf8_of(platform::self_executable());
  return allows_command(command->get_ref<const std::string&>(), self_exe,
                        Own(own_perch, &stopped_perch));
}

}  // namespace yav::hooks
