#include "platform/fs_quiet.h"

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// A link is a reparse point whose tag marks a name surrogate (symbolic links, junctions,
// mount points), whatever it points to.
bool is_link_tag(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

std::int64_t unix_ns_of(FILETIME time) {
  const std::int64_t ticks = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime);
  // 100 ns ticks since 1601-01-01.
  return (ticks - 116444736000000000LL) * 100;
}

}  // namespace

bool is_real_directory_quietly(const std::filesystem::path& path) {
  auto kind = entry_kind(path);
  return kind && *kind == EntryKind::Directory;
}

tl::expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  WIN32_FIND_DATAW found{};
  // Finding the name itself gives its attributes and reparse tag without opening it (a
  // file open elsewhere without sharing can still be examined).
  HANDLE search = ::FindFirstFileW(path.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A name that goes while it is looked for (SQLite removing its -wal) can end the search
    // with no entry at all rather than "not found": gone either way.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH ||
        error == ERROR_NO_MORE_FILES) {
      return EntryKind::Missing;
    }
    return tl::unexpected(win::error_code_of(error));
  }
  ::FindClose(search);
  if (is_link_tag(found.dwFileAttributes, found.dwReserved0)) return EntryKind::Link;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  if ((found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::Regular;
}

bool is_executable_quietly(const std::filesystem::path& path) {
  // Windows keeps no permission to start a file: any regular file may be tried.
  return file_identity(path).regular;
}

FileIdentity file_identity(const std::filesystem::path& path) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return {};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return {};
  FileIdentity id;
  id.exists = true;
  id.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
               ::GetFileType(file.get()) == FILE_TYPE_DISK;
  id.device = info.dwVolumeSerialNumber;
  id.file = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  id.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  id.mtime_ns = unix_ns_of(info.ftLastWriteTime);
  return id;
}

}  // namespace yav::platform
