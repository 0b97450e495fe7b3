// Commands yav prints for the model to run in its shell (Bash, or Git Bash on Windows).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace yav::base {

/// The program's path as the model's shell is given it, the form of `$YAV`: where the system
/// also takes `\` as a separator, every `\` becomes `/` (Git Bash would drop an unquoted
/// backslash); elsewhere a backslash is part of a file name and stays.
std::string shell_program_path(const std::filesystem::path& exe);

/// `word` as one word of a POSIX shell: as it is when every character stands for itself,
/// else in single quotes (a `'` inside written `'\''`).
std::string shell_word(std::string_view word);

/// The command line that runs `exe` with `args`, each a word of its own, for the model's
/// shell.
std::string shell_command(const std::filesystem::path& exe,
                          std::initializer_list<std::string_view> args);

}  // namespace yav::base
