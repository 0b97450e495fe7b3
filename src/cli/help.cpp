/*
 * Builds the version text, the one-line usage summary and the full help page from a CommandSpec.
 * render_help reuses usage_line and gathers rows for the visible subcommands, the positionals and
 * the options. It hands each row list to write_section, which aligns the two columns within that
 * section and drops a section that has no rows.
 */
#include "cli/help.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace yav::cli {
namespace {

struct Row {
  std::string left;
  std::string right;
};

std::string with_default(const ArgSpec& arg) {
  std::string text(arg.help);
  if (arg.default_text) {
    if (!text.empty()) text += ' ';
    // For help text "Delivery mode" and default "now" this yields "Delivery mode [default: now]";
    // with no help text the leading blank is left out.
    text += fmt::format("[default: {}]", *arg.default_text);
  }
  return text;
}

// One section: its heading, then each row indented by two, the right column starting two
// blanks after the widest left entry. A row without a right column has no trailing blanks.
void write_section(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  std::size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.left.size());
  out += fmt::format("\n{}:\n", heading);
  for (const Row& row : rows) {
    if (row.right.empty()) {
      out += fmt::format("  {}\n", row.left);
    } else {
      // Left entries are padded to the widest one: with left entries of 5 and 9 characters, both
      // right texts start at column 2+9+2 = 13.
      out += fmt::format("  {:<{}}  {}\n", row.left, width, row.right);
    }
  }
}

}  // namespace

std::string version_text() {
  return fmt::format("yav {}\n", kVersion);
}

std::string usage_line(const CommandSpec& command, std::string_view path) {
  std::string usage(path);
  // All optional options and flags fold into one [OPTIONS] mark. Required ones are spelled out and
  // come before the positionals, which follow in field order.
  const bool optional_options = std::any_of(command.args.begin(), command.args.end(), [](auto& a) {
    return !a.is_positional() && !a.required;
  });
  if (optional_options) usage += " [OPTIONS]";
  for (const ArgSpec& arg : command.args) {
    if (!arg.is_positional() && arg.required) usage += " " + arg.display();
  }
  for (const ArgSpec& arg : command.args) {
    if (arg.is_positional()) usage += " " + arg.display();
  }
  if (!command.subcommands.empty())
    usage += command.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(const CommandSpec& command, std::string_view path) {
  std::string out = fmt::format("{}\n\nUsage: {}\n", command.about, usage_line(command, path));

  std::vector<Row> commands;
  for (const CommandSpec& sub : command.subcommands) {
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  write_section(out, "Commands", commands);

  std::vector<Row> arguments;
  for (const ArgSpec& arg : command.args) {
    if (arg.is_positional()) arguments.push_back({arg.display(), with_default(arg)});
  }
  write_section(out, "Arguments", arguments);

  std::vector<Row> options;
  for (const ArgSpec& arg : command.args) {
    if (arg.is_positional()) continue;
    const std::string names =
        arg.short_name != '\0' ? fmt::format("-{}, ", arg.short_name) : std::string(4, ' ');
    options.push_back({names + arg.display(), with_default(arg)});
  }
  // The built-in help and version rows come after the command's own options.
  if (command.has_help_option) options.push_back({"-h, --help", "Print help"});
  if (command.has_version_option) options.push_back({"-V, --version", "Print version"});
  write_section(out, "Options", options);
  return out;
}

}  // namespace yav::cli
