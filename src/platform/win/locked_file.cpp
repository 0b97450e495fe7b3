// The lock files of path_lock.h that mark a file in use: created locked, or tried at once.
#include <fcntl.h>

#include <cerrno>

#include "platform/path_lock.h"
#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// Opens `path` as `disposition` says, never through a link, and locks it without waiting:
// EWOULDBLOCK when another holds it.
tl::expected<PathLock, int> open_and_try_lock(const std::filesystem::path& path, DWORD access,
                                              DWORD disposition) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), access, win::kShareAll, nullptr, disposition,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!file) return tl::make_unexpected(win::errno_of(::GetLastError()));
  if (win::is_link(file.get())) return tl::make_unexpected(ELOOP);
  OVERLAPPED at{};
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    const DWORD error = ::GetLastError();
    return tl::make_unexpected(error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING
                                   ? EWOULDBLOCK
                                   : win::errno_of(error));
  }
  // The lock goes when the handle is closed, by us or by the system when we die.
  const int fd = win::descriptor_of(std::move(file), _O_RDWR | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return tl::make_unexpected(EMFILE);
  return PathLock(UniqueFd(fd));
}

}  // namespace

tl::expected<PathLock, int> create_locked_file(const std::filesystem::path& path) {
  return open_and_try_lock(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
}

tl::expected<PathLock, int> try_lock_existing_file(const std::filesystem::path& path) {
  return open_and_try_lock(path, GENERIC_READ, OPEN_EXISTING);
}

}  // namespace yav::platform
