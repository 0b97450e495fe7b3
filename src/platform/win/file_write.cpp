#include "platform/file_write.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/win/win32.h"

namespace yav::platform {

tl::expected<void, std::error_code> write_new_file(const std::filesystem::path& path,
                                                   std::string_view contents,
                                                   bool durable) {
  // CREATE_NEW fails on any existing name; the reparse flag keeps a dangling link of that
  // name from being followed to create its target.
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return tl::unexpected(win::error_code_of(::GetLastError()));
  while (!contents.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), contents.data(), chunk, &n, nullptr)) {
      return tl::unexpected(win::error_code_of(::GetLastError()));
    }
    contents.remove_prefix(n);
  }
  if (durable && !::FlushFileBuffers(file.get())) {
    return tl::unexpected(win::error_code_of(::GetLastError()));
  }
  if (!::CloseHandle(file.release())) return tl::unexpected(win::error_code_of(::GetLastError()));
  return {};
}

// MoveFileExW's replacement is journalled by NTFS itself; there is no directory to flush.
tl::expected<void, std::error_code> sync_directory(const std::filesystem::path&) {
  return {};
}

tl::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // A target that another process has open (a reader, a virus scanner) refuses to be
  // replaced for as long as it is held, which is briefly: the move is retried for a while.
  const auto deadline = steady_now() + std::chrono::seconds(2);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    const DWORD error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION &&
         error != ERROR_LOCK_VIOLATION) ||
        steady_now() >= deadline) {
      return tl::unexpected(win::error_code_of(error));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace yav::platform
