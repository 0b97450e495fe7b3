#include "platform/file_write.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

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

namespace {

// FILE_RENAME_INFO as FileRenameInfoEx reads it (Windows 10 1607 and later): flags in place
// of the BOOLEAN.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root;
  DWORD name_bytes;
  wchar_t name[1];
};
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kReplaceIfExists = 0x1;
constexpr DWORD kPosixSemantics = 0x2;

// Renames `from` over `to` as POSIX does: the name is handed over at once, also while
// readers that share deletion still hold the old file, which they go on reading. False, with
// the error, where the system or its file system cannot (then the classic move is tried).
bool posix_rename(const std::filesystem::path& from, const std::filesystem::path& to,
                  DWORD& error) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::absolute(to, ec);
  if (ec) {
    error = ERROR_INVALID_PARAMETER;
    return false;
  }
  win::UniqueHandle file(::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, win::kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    error = ::GetLastError();
    return false;
  }
  const std::wstring& name = target.native();
  std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kReplaceIfExists | kPosixSemantics;
  info->root = nullptr;
  info->name_bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->name, name.data(), info->name_bytes);
  if (::SetFileInformationByHandle(file.get(), kFileRenameInfoEx, info,
                                   static_cast<DWORD>(buffer.size()))) {
    return true;
  }
  error = ::GetLastError();
  return false;
}

bool is_held_error(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ||
         error == ERROR_LOCK_VIOLATION;
}

// True when another process has `path` open without letting it be deleted or renamed.
bool held_by_another(const std::filesystem::path& path) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), DELETE, win::kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !file && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

tl::expected<void, std::error_code> replace_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) {
  // A target that another process has open without sharing deletion (an editor, a virus
  // scanner) refuses to be replaced for as long as it is held, which is mostly briefly: the
  // rename is retried for a while, then said to be busy.
  const auto deadline = steady_now() + std::chrono::seconds(2);
  auto pause = std::chrono::milliseconds(1);
  bool posix = true;
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    if (posix && posix_rename(from, to, error)) return {};
    if (posix && !is_held_error(error)) posix = false;  // not on this system or file system
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
    error = ::GetLastError();
    if (!is_held_error(error)) return tl::unexpected(win::error_code_of(error));
    if (steady_now() >= deadline) {
      // Either side can be held: the file moved as much as the one it replaces.
      if (held_by_another(to) || held_by_another(from)) {
        return tl::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
      }
      return tl::unexpected(win::error_code_of(error));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace yav::platform
