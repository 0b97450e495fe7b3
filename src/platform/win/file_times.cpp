#include "platform/file_times.h"

#include "platform/win/win32.h"

namespace yav::platform {
namespace {


}  // namespace

std::optional<FileTimes> file_times(const std::filesystem::path& path) {
  // Opened (not merely looked up) so that a link is followed to the file it names.
  win::UniqueHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
  FileTimes times;
  if (info.ftCreationTime.dwHighDateTime != 0 || info.ftCreationTime.dwLowDateTime != 0) {
    times.birth = win::time_point_of(info.ftCreationTime);
  }
  times.modified = win::time_point_of(info.ftLastWriteTime);
  return times;
}

bool set_modified_time(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point when) {
  // Backup semantics open a folder as well as a file.
  win::UniqueHandle file(::CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  const FILETIME modified = win::file_time_of(when);
  return ::SetFileTime(file.get(), nullptr, nullptr, &modified) != 0;
}

}  // namespace yav::platform
