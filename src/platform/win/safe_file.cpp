#include "platform/safe_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// Opens `path` with `access` without waiting on anything. With links refused the last
// component is opened itself (never followed) and a link is refused; another kind of reparse
// point (a file kept by a cloud service, say) is opened again the ordinary way.
tl::expected<win::UniqueHandle, std::error_code> open_no_wait(const std::filesystem::path& path,
                                                              DWORD access, DWORD share,
                                                              Links links) {
  // Backup semantics lets a directory be opened, so it is refused as not regular below
  // rather than reported as access denied.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (links == Links::Refuse) {
    win::UniqueHandle file(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                         flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return tl::unexpected(win::last_error());
    if (win::is_link(file.get())) return tl::unexpected(make_error_code(FileRefusal::SymbolicLink));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return file;
    }
  }
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file) return tl::unexpected(win::last_error());
  return file;
}

// Keeps `file` only when it is a regular file (on a disk, not a directory), whose size goes
// to `size`. Pipes and character devices (NUL, CON, a serial port) are refused.
tl::expected<void, std::error_code> check_regular(HANDLE file, std::uint64_t& size) {
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    return tl::unexpected(make_error_code(FileRefusal::NotRegular));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return tl::unexpected(win::last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return tl::unexpected(make_error_code(FileRefusal::NotRegular));
  }
  size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return {};
}

tl::expected<std::string, std::error_code> read_opened(HANDLE file, std::size_t limit) {
  std::uint64_t size = 0;
  if (auto regular = check_regular(file, size); !regular) return tl::unexpected(regular.error());
  if (size > limit) return tl::unexpected(make_error_code(FileRefusal::TooLarge));
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      return tl::unexpected(win::last_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (data.size() + n > limit) return tl::unexpected(make_error_code(FileRefusal::TooLarge));
    data.append(buffer.data(), n);
  }
  return data;
}

// The path of the directory behind a descriptor from `open_directory_no_follow`. That
// directory is held open without delete sharing, so neither it nor a folder above it can be
// renamed or removed while the descriptor lives: the path keeps naming the same directory.
std::optional<std::filesystem::path> directory_path(const DirectoryHandle& dir) {
  HANDLE handle = win::handle_of(dir.descriptor());
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(
        handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n == 0) return std::nullopt;
    if (n < path.size()) {
      path.resize(n);
      return std::filesystem::path(path);
    }
    path.resize(n + 1);
  }
}

// Only a plain name (no separator, not "." or ".."), as openat with a directory needs.
bool is_plain_name(const char* name) {
  const std::string_view text(name);
  return !text.empty() && text != "." && text != ".." &&
         text.find_first_of("/\\:") == std::string_view::npos;
}

}  // namespace

tl::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                             std::size_t limit, Links links) {
  auto file = open_no_wait(path, GENERIC_READ, win::kShareAll, links);
  if (!file) return tl::unexpected(file.error());
  return read_opened(file->get(), limit);
}

tl::expected<std::string, std::error_code> read_regular_file_at(const DirectoryHandle& dir,
                                                                const char* name,
                                                                std::size_t limit) {
  if (!is_plain_name(name))
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto base = directory_path(dir);
  if (!base) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  return read_regular_file(*base / win::widen(name), limit, Links::Refuse);
}

DirectoryHandle open_directory_no_follow(const std::filesystem::path& path) {
  // No delete sharing: see directory_path.
  auto dir =
      open_no_wait(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, Links::Refuse);
  if (!dir) return DirectoryHandle();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(dir->get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return DirectoryHandle();
  }
  return DirectoryHandle(UniqueFd(win::descriptor_of(std::move(*dir), _O_RDONLY | _O_BINARY)));
}

DirectoryHandle open_directory_no_follow_at(const DirectoryHandle& dir, const char* name) {
  if (!is_plain_name(name)) return DirectoryHandle();
  auto base = directory_path(dir);
  if (!base) return DirectoryHandle();
  return open_directory_no_follow(*base / win::widen(name));
}

tl::expected<UniqueFd, std::error_code> create_new_file_at(const DirectoryHandle& dir,
                                                           const char* name) {
  if (!is_plain_name(name)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto base = directory_path(dir);
  if (!base) return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  const std::filesystem::path path = *base / win::widen(name);
  // CREATE_NEW fails on anything of that name, a link included; the file inherits the
  // access list of its folder, which is its owner's.
  win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, win::kShareAll, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (!file) return tl::unexpected(win::last_error());
  const int fd = win::descriptor_of(std::move(file), _O_WRONLY | _O_BINARY);
  if (fd < 0) return tl::unexpected(std::make_error_code(std::errc::too_many_files_open));
  return UniqueFd(fd);
}

std::error_code remove_file_at(const DirectoryHandle& dir, const char* name) {
  if (!is_plain_name(name)) return std::make_error_code(std::errc::invalid_argument);
  auto base = directory_path(dir);
  if (!base) return std::make_error_code(std::errc::bad_file_descriptor);
  const std::filesystem::path path = *base / win::widen(name);
  // DeleteFileW removes a file link itself, never its target.
  if (::DeleteFileW(path.c_str())) return {};
  return win::last_error();
}

std::error_code rename_no_replace_at(const DirectoryHandle& dir, const char* from, const char* to) {
  if (!is_plain_name(from) || !is_plain_name(to)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  auto base = directory_path(dir);
  if (!base) return std::make_error_code(std::errc::bad_file_descriptor);
  const std::filesystem::path source = *base / win::widen(from);
  const std::filesystem::path target = *base / win::widen(to);
  // Without MOVEFILE_REPLACE_EXISTING an existing target is an error, and nothing moves.
  if (::MoveFileExW(source.c_str(), target.c_str(), 0)) return {};
  return win::last_error();
}

bool touch_no_follow(const DirectoryHandle& dir, const char* name) {
  if (!is_plain_name(name)) return false;
  auto base = directory_path(dir);
  if (!base) return false;
  const std::filesystem::path path = *base / win::widen(name);
  for (int attempt = 0; attempt < 2; ++attempt) {
    win::UniqueHandle file(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, win::kShareAll, nullptr, OPEN_ALWAYS,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    if (!file) return false;
    if (!win::is_link(file.get())) {
      std::uint64_t size = 0;
      return static_cast<bool>(check_regular(file.get(), size));
    }
    // A link in our own directory: remove the link itself and create the file.
    file.reset();
    if (!::DeleteFileW(path.c_str()) && !::RemoveDirectoryW(path.c_str())) return false;
  }
  return false;
}

bool is_symlink_quietly(const std::filesystem::path& path) {
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file && win::is_link(file.get());
}

tl::expected<UniqueFd, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                          Links links) {
  auto file = open_no_wait(path, GENERIC_READ, win::kShareAll, links);
  if (!file) return tl::unexpected(file.error());
  std::uint64_t size = 0;
  if (auto regular = check_regular(file->get(), size); !regular) {
    return tl::unexpected(regular.error());
  }
  const int fd = win::descriptor_of(std::move(*file), _O_RDONLY | _O_BINARY);
  if (fd < 0) return tl::unexpected(std::make_error_code(std::errc::too_many_files_open));
  return UniqueFd(fd);
}

tl::expected<UniqueFd, std::error_code> create_fresh_file(const std::filesystem::path& path,
                                                          unsigned mode) {
  // Windows has no permission bits to give; a mode without any write bit makes the file
  // read-only, as it would elsewhere for everyone but its owner's later opens.
  const DWORD attributes = (mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  for (int attempt = 0;; ++attempt) {
    win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, win::kShareAll, nullptr,
                                         CREATE_NEW, attributes | FILE_FLAG_OPEN_REPARSE_POINT,
                                         nullptr));
    if (file) {
      const int fd = win::descriptor_of(std::move(file), _O_WRONLY | _O_BINARY);
      if (fd < 0) return tl::unexpected(std::make_error_code(std::errc::too_many_files_open));
      return UniqueFd(fd);
    }
    const DWORD error = ::GetLastError();
    if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt == 1) {
      return tl::unexpected(win::error_code_of(error));
    }
    // DeleteFileW removes a link itself, never its target; a directory of that name stays.
    if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      return tl::unexpected(win::last_error());
    }
  }
}

// Windows keeps no mode bits: a new file or folder takes the access list its folder passes
// on, and the home directory lies in the user's own profile, which passes on its owner's.
tl::expected<bool, std::error_code> create_private_directory(const std::filesystem::path& path) {
  if (::CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  return tl::unexpected(win::error_code_of(error));
}

tl::expected<bool, std::error_code> create_private_file(const std::filesystem::path& path) {
  // CREATE_NEW fails on anything of that name, a link included, and never follows one.
  win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, win::kShareAll, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                       nullptr));
  if (file) return true;
  const DWORD error = ::GetLastError();
  if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return false;
  return tl::unexpected(win::error_code_of(error));
}

}  // namespace yav::platform
