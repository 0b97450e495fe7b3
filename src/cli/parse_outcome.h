// What a parse that yields no command ends with: a help or version display, or a failure.
#pragma once

#include <string>

namespace yav::cli {

/// The kind of a parse that yields no command.
enum class OutcomeKind {
  Help,                    ///< help display (not a failure)
  Version,                 ///< version display (not a failure)
  UsageFailure,            ///< `yav` or `yav live` alone: the help text, as a failure
  UnrecognizedSubcommand,  ///< a word that names no subcommand, alias or `help`
  UnexpectedArgument,      ///< an unknown option, or a word beyond the positionals
  InvalidValue,            ///< a malformed or out-of-range number, or an option without value
  Conflict,                ///< `--offline` with `--all`, or one argument given twice
  MissingRequired,         ///< a required argument not given
  MissingSubcommand,       ///< no subcommand where the records need one
};

/// A parse outcome other than a command, with the exact text to print.
struct ParseOutcome {
  OutcomeKind kind;
  std::string text;  ///< printed as is; ends with a line break

  /// True for every kind but the help and version displays.
  bool is_failure() const { return kind != OutcomeKind::Help && kind != OutcomeKind::Version; }
  /// 0 for a display (printed on standard output), 2 for a failure (standard error).
  int exit_status() const { return is_failure() ? 2 : 0; }
};

}  // namespace yav::cli
