#include "platform/path_lock.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/wait_notice.h"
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
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, win::kShareAll, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return tl::make_unexpected(win::errno_of(::GetLastError()));
  if (is_name_surrogate_link(file.get())) return tl::make_unexpected(ELOOP);
  return file;
}

std::mutex folder_mutex;
std::function<std::filesystem::path()> folder_source;

// Windows cannot lock a byte range of a directory. A directory's lock is therefore a lock
// file of its own, named after the directory's identity (its volume and file index), so every
// spelling of its path meets at the same file and nothing is added to the directory itself.
tl::expected<std::wstring, int> directory_lock_name(const std::filesystem::path& dir) {
  win::UniqueHandle handle(::CreateFileW(dir.empty() ? L"." : dir.c_str(), FILE_READ_ATTRIBUTES,
                                         win::kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return tl::make_unexpected(win::errno_of(::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle.get(), &info)) {
    return tl::make_unexpected(win::errno_of(::GetLastError()));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return tl::make_unexpected(ENOTDIR);
  return win::widen(fmt::format("dir-{:08x}-{:08x}{:08x}.lock", info.dwVolumeSerialNumber,
                                info.nFileIndexHigh, info.nFileIndexLow));
}

tl::expected<std::filesystem::path, int> made_folder(const std::filesystem::path& folder) {
  if (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return tl::make_unexpected(win::errno_of(::GetLastError()));
  }
  return folder;
}

// The folder the program named for directory locks; none when it named none.
tl::expected<std::optional<std::filesystem::path>, int> own_lock_folder() {
  std::function<std::filesystem::path()> source;
  {
    std::lock_guard guard(folder_mutex);
    source = folder_source;
  }
  if (!source) return std::nullopt;
  return made_folder(source());
}

// Where earlier versions kept every directory lock: the user's temporary folder, which two
// processes of one user do not share when their TMP differs.
tl::expected<std::filesystem::path, int> temp_lock_folder() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return tl::make_unexpected(win::errno_of(::GetLastError()));
  return made_folder(std::filesystem::path(std::wstring(temp, n)) / L"yav-locks");
}

bool try_lock(HANDLE file, DWORD& error) {
  OVERLAPPED at{};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    return true;
  }
  error = ::GetLastError();
  return false;
}

using TimePoint = std::chrono::steady_clock::time_point;

// Takes the lock of the open lock file `file`, polling until `deadline` (the greatest time:
// for as long as it takes), and hands the handle over as a descriptor that carries it. A wait
// that lasts is told through `notice`.
tl::expected<UniqueFd, int> take_lock(win::UniqueHandle file, TimePoint deadline,
                                      WaitNotice& notice) {
  // Polled, even without a limit: a LockFileEx that waits is not granted under wine, and
  // holders keep the lock for one small read and rename, so polling costs little.
  auto pause = std::chrono::microseconds(200);
  DWORD error = ERROR_SUCCESS;
  while (!try_lock(file.get(), error)) {
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return tl::make_unexpected(win::errno_of(error));
    }
    if (deadline != TimePoint::max() && steady_now() >= deadline) {
      return tl::make_unexpected(ETIMEDOUT);
    }
    notice.still_waiting();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  // The lock goes when the handle is closed, by us or by the system when we die.
  const int fd = win::descriptor_of(std::move(file), _O_RDWR | _O_BINARY);
  if (fd < 0) return tl::make_unexpected(EMFILE);
  return UniqueFd(fd);
}

tl::expected<UniqueFd, int> lock_file_at(const std::filesystem::path& path, TimePoint deadline,
                                         WaitNotice& notice) {
  auto file = open_lock_file(path);
  if (!file) return tl::make_unexpected(file.error());
  return take_lock(std::move(*file), deadline, notice);
}

}  // namespace

void set_directory_lock_folder(std::function<std::filesystem::path()> folder) {
  std::lock_guard guard(folder_mutex);
  folder_source = std::move(folder);
}

tl::expected<PathLock, int> lock_path(const std::filesystem::path& path, LockTarget target,
                                      std::optional<std::chrono::milliseconds> wait) {
  const TimePoint deadline = wait ? steady_now() + *wait : TimePoint::max();
  // Told by the path the caller named, not by the lock files that stand for a directory.
  WaitNotice notice(path);
  if (target == LockTarget::File) {
    auto held = lock_file_at(path, deadline, notice);
    if (!held) return tl::make_unexpected(held.error());
    return PathLock(std::move(*held));
  }
  auto name = directory_lock_name(path);
  if (!name) return tl::make_unexpected(name.error());
  auto own = own_lock_folder();
  if (!own) return tl::make_unexpected(own.error());
  // The lock in the program's own folder is the one every process agrees on. While a
  // version that locks in the temporary folder alone may still run, that lock is taken too,
  // always second, so that two holders of both can never wait on each other.
  std::optional<UniqueFd> first;
  if (*own) {
    auto held = lock_file_at(**own / *name, deadline, notice);
    if (!held) return tl::make_unexpected(held.error());
    first = std::move(*held);
  }
  auto temp = temp_lock_folder();
  if (!temp) {
    // The temporary folder serves only older versions; without one, our own lock holds.
    if (first) return PathLock(std::move(*first));
    return tl::make_unexpected(temp.error());
  }
  auto second = lock_file_at(*temp / *name, deadline, notice);
  if (!second) {
    if (first && second.error() != ETIMEDOUT) return PathLock(std::move(*first));
    return tl::make_unexpected(second.error());
  }
  if (!first) return PathLock(std::move(*second));
  return PathLock(std::move(*first), std::move(*second));
}

}  // namespace yav::platform
