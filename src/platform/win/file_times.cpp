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

}  // namespace yav::platform
