#include <fmt/format.h>

#include "platform/backend.h"
#include "platform/random.h"
#include "platform/win/win32.h"

namespace yav::platform {

tl::expected<std::filesystem::path, std::error_code> backend::make_unique_directory(
    const std::filesystem::path& parent, std::string_view prefix) {
  DWORD error = ERROR_ALREADY_EXISTS;
  for (int attempt = 0; attempt < 16 && error == ERROR_ALREADY_EXISTS; ++attempt) {
    const auto tag = random_u64().value_or(::GetTickCount64() * 0x9E3779B97F4A7C15ull + attempt);
    const auto path =
        parent / win::widen(fmt::format("{}{:012x}", prefix, tag & 0xFFFFFFFFFFFFull));
    // The folder takes the access list of the folder it is made in; the user's temporary
    // folder's is the user's own.
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
    error = ::GetLastError();
  }
  return tl::unexpected(win::error_code_of(error));
}

}  // namespace yav::platform
