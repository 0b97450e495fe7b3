#include "platform/name_clash.h"

#include <array>
#include <cctype>

#include "platform/win/win32.h"

namespace yav::platform {

namespace {

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, in any case, alone or before a dot ("nul.txt" is
// the device too).
bool is_device_name(std::string_view name) {
  const std::string_view stem = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto device : kPlain) {
    if (same_letters(stem, device)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    return same_letters(stem.substr(0, 3), "COM") || same_letters(stem.substr(0, 3), "LPT");
  }
  return false;
}

// `path` as a "\\?\" path, in which no device name is looked up and no name is trimmed.
std::wstring verbatim(const std::filesystem::path& path) {
  std::wstring text = std::filesystem::absolute(path).wstring();
  for (auto& c : text) {
    if (c == L'/') c = L'\\';
  }
  if (text.starts_with(L"\\\\?\\")) return text;
  if (text.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

}  // namespace

std::optional<NameClash> name_clash(const std::filesystem::path& dir, std::string_view name) {
  // Finding the name gives the entry the file system takes for it, as it keeps it.
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(verbatim(dir / win::widen(name)).c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    ::FindClose(search);
    std::string existing = win::narrow(found.cFileName);
    if (existing == name) return std::nullopt;
    return NameClash{NameClash::Kind::OtherCase, std::move(existing)};
  }
  if (is_device_name(name)) return NameClash{NameClash::Kind::Device, {}};
  return std::nullopt;
}

}  // namespace yav::platform
