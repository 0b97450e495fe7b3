// Help, usage and version texts of the command tree.
#pragma once

#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace yav::cli {

/// The program's version.
inline constexpr std::string_view kVersion = "1.11.22";

/// "yav 1.11.22" and a line break.
std::string version_text();

/// The usage summary of `command`, whose words from the root are `path` ("yav live fork"):
/// "yav live fork [OPTIONS] <SRC> <NEW_ID>".
std::string usage_line(const CommandSpec& command, std::string_view path);

/// The help of `command`: about text, usage, then the Commands, Arguments and Options
/// sections that have entries, columns aligned per section.
std::string render_help(const CommandSpec& command, std::string_view path);

}  // namespace yav::cli
