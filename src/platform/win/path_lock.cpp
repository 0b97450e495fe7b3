#include "platform/path_lock.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/clock.h"
#include "platform/win/win32.h"

namespace yav::platform {
namespace {

bool is_name_surrogate_link(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Opens (creating when missing) the lock file `path`; a link of that name is refused, never
// followed, as O_NOFOLLOW does elsewhere.
tl::expected<win::UniqueHandle, int> open_lock_file(const std::filesystem::path& path) {
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, win::kShareAll, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return tl::make_unexpected(win::errno_of(::GetLastError()));
  if (is_name_surrogate_link(file.get())) return tl::make_unexpected(ELOOP);
  return file;
}

// Windows cannot lock a byte range of a directory. A directory's lock is therefore a lock
// file of its own in the user's temporary folder, named after the directory's identity (its
// volume and file index), so every spelling of its path and every process of the user meet
// at the same file, and nothing is added to the directory itself.
tl::expected<win::UniqueHandle, int> open_directory_lock(const std::filesystem::path& dir) {
  win::UniqueHandle handle(::CreateFileW(dir.empty() ? L"." : dir.c_str(), FILE_READ_ATTRIBUTES,
                                         win::kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return tl::make_unexpected(win::errno_of(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return tl::make_unexpected(win::errno_of(::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return tl::make_unexpected(ENOTDIR);

  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return tl::make_unexpected(win::errno_of(::GetLastError()));
  std::filesystem::path locks = std::filesystem::path(std::wstring(temp, n)) / L"yav-locks";
  if (!::CreateDirectoryW(locks.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return tl::make_unexpected(win::errno_of(::GetLastError()));
  }
  const std::string name = fmt::format("dir-{:08x}-{:08x}{:08x}.lock", info.dwVolumeSerialNumber,
                                       info.nFileIndexHigh, info.nFileIndexLow);
  return open_lock_file(locks / win::widen(name));
}

bool try_lock(HANDLE file, DWORD& error) {
  OVERLAPPED at{};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  error = ::GetLastError();
  return false;
}

}  // namespace

tl::expected<PathLock, int> lock_path(const std::filesystem::path& path, LockTarget target,
                                      std::optional<std::chrono::milliseconds> wait) {
  auto file = target == LockTarget::Directory ? open_directory_lock(path) : open_lock_file(path);
  if (!file) return tl::make_unexpected(file.error());

  // Polled, even without a limit: a LockFileEx that waits is not granted under wine, and
  // holders keep the lock for one small read and rename, so polling costs little.
  const auto deadline = wait ? std::optional(steady_now() + *wait) : std::nullopt;
  auto pause = std::chrono::microseconds(200);
  DWORD error = ERROR_SUCCESS;
  while (!try_lock(file->get(), error)) {
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return tl::make_unexpected(win::errno_of(error));
    }
    if (deadline && steady_now() >= *deadline) return tl::make_unexpected(ETIMEDOUT);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  // The lock goes when the handle is closed, by us or by the system when we die.
  const int fd = win::descriptor_of(std::move(*file), _O_RDWR | _O_BINARY);
  if (fd < 0) return tl::make_unexpected(EMFILE);
  return PathLock(UniqueFd(fd));
}

}  // namespace yav::platform
