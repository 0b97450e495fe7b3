// The whole command tree of `yav`, built from the command tables.
#pragma once

#include <string>

#include "cli/commands.h"
#include "cli/grammar.h"

namespace yav::cli {

/// The root command `yav` with its 32 subcommands (and `live` with its 15), `help` last at
/// each level. Constant data, checked for consistency when it is compiled.
const CommandSpec& command_tree();

/// The words that name the parsed command: "send", "live start".
std::string command_path(const Commands& command);

}  // namespace yav::cli
