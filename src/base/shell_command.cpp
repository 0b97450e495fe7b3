#include "base/shell_command.h"

#include <algorithm>

#include "base/utf8.h"
#include "platform/utf8_path.h"

namespace yav::base {

namespace fs = std::filesystem;

namespace {

// Characters no POSIX shell reads as anything but themselves, anywhere in a word. (`=` is
// left out: a first word holding one may read as an assignment.)
bool stands_for_itself(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:@%+,-").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_program_path(const fs::path& exe) {
  std::string text = decode_lossy(platform::utf8_of(exe));
  if constexpr (fs::path::preferred_separator != '/') {
    std::replace(text.begin(), text.end(), static_cast<char>(fs::path::preferred_separator), '/');
    // A long-path prefix means nothing to the shell.
    if (text.starts_with("//?/")) text.erase(0, 4);
  }
  return text;
}

std::string shell_word(std::string_view word) {
  if (!word.empty() && std::all_of(word.begin(), word.end(), stands_for_itself)) {
    return std::string(word);
  }
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string shell_command(const fs::path& exe, std::initializer_list<std::string_view> args) {
  std::string out = shell_word(shell_program_path(exe));
  for (std::string_view arg : args) {
    out += ' ';
    out += shell_word(arg);
  }
  return out;
}

}  // namespace yav::base
