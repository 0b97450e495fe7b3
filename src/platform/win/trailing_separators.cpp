#include "platform/trailing_separators.h"

#include <string>

namespace yav::platform {
namespace {

bool separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// "\\?\Q:" or "\\.\Q:": the library reads the prefix as an ordinary beginning, so it takes
// the drive for a name, and without its separator the path names the volume, not its root.
bool prefixed_drive(const std::wstring& text) {
  return text.size() == 6 && separator(text[0]) && separator(text[1]) &&
         (text[2] == L'?' || text[2] == L'.') && separator(text[3]) &&
         ((text[4] >= L'A' && text[4] <= L'Z') || (text[4] >= L'a' && text[4] <= L'z')) &&
         text[5] == L':';
}

}  // namespace

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::filesystem::path trimmed = path;
  while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
  if (trimmed != path && prefixed_drive(trimmed.native())) trimmed += L"\\";
  return trimmed;
}

}  // namespace yav::platform
