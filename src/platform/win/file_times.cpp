#include "platform/file_times.h"

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
std::chrono::system_clock::time_point to_time_point(const FILETIME& time) {
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_1601(ticks);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11'644'473'600)));
}

FILETIME to_file_time(std::chrono::system_clock::time_point when) {
  // Converted to ticks before the epochs' difference is added: in nanoseconds the sum would
  // overflow.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const Ticks since_1601 = std::chrono::duration_cast<Ticks>(when.time_since_epoch()) +
                           Ticks(std::chrono::seconds(11'644'473'600));
  const auto ticks = static_cast<std::uint64_t>(since_1601.count());
  FILETIME time{};
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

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
    times.birth = to_time_point(info.ftCreationTime);
  }
  times.modified = to_time_point(info.ftLastWriteTime);
  return times;
}

bool set_modified_time(const std::filesystem::path& path,
                       std::chrono::system_clock::time_point when) {
  // Backup semantics open a folder as well as a file.
  win::UniqueHandle file(::CreateFileW(
      path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  const FILETIME modified = to_file_time(when);
  return ::SetFileTime(file.get(), nullptr, nullptr, &modified) != 0;
}

}  // namespace yav::platform
