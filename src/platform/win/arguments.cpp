/*
 * Rebuilds the arguments as UTF-8 from the process's own UTF-16 command line, split as
 * CommandLineToArgvW splits it. When that split fails, the given argv is copied unchanged.
 */
#include "platform/arguments.h"

#include "platform/win/win32.h"

// After windows.h, which it needs.
#include <shellapi.h>

namespace yav::platform {

std::vector<std::string> command_line_words(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) words.push_back(win::narrow(wide[i]));
  ::LocalFree(wide);
  return words;
}

}  // namespace yav::platform
