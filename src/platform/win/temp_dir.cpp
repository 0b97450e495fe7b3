#include "platform/temp_dir.h"

#include <fmt/format.h>

#include "platform/random.h"
#include "platform/win/win32.h"

namespace yav::platform {

tl::expected<std::filesystem::path, std::error_code> make_temp_directory(std::string_view prefix) {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return tl::unexpected(ec);
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    const auto tag = random_u64().value_or(::GetTickCount64() * 0x9E3779B97F4A7C15ull + attempt);
    const auto path = temp / win::widen(fmt::format("{}{:012x}", prefix, tag & 0xFFFFFFFFFFFFull));
    // The folder takes the access list of the user's temporary folder, which is the user's own.
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    error = ::GetLastError();
  }
  return tl::unexpected(win::error_code_of(error));
}

}  // namespace yav::platform
