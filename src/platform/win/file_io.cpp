/*
 * File operations on C runtime descriptors for Windows. open_file opens a HANDLE with CreateFileW
 * and wraps it in a descriptor that a UniqueFd owns. Each later read, write, sync, truncate or
 * status call turns the descriptor back into its HANDLE through win::handle_of and calls Win32
 * directly, past the runtime's text translation. Failures come back as std::error_code built from
 * the system error. Both forms of status_of share status_of_handle, and reaching the end of a pipe
 * or file gives 0 bytes instead of an error.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// Only disk files are described. A pipe, console or device returns a FileStatus with its defaults
// untouched. A link is reported as Link before the directory attribute is looked at, so a link to
// a directory opened without following reads as Link.
tl::expected<FileStatus, std::error_code> status_of_handle(HANDLE file) {
  FileStatus status;
  if (::GetFileType(file) != FILE_TYPE_DISK) return status;  // a pipe, console or device
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return tl::unexpected(win::last_error());
  if (win::is_link(file)) {
    status.kind = FileKind::Link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = FileKind::Directory;
  } else {
    status.kind = FileKind::Regular;
  }
  // The two 32-bit halves are joined: high 1 and low 16 give 4294967312.
  status.size = static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  status.modified = win::time_point_of(info.ftLastWriteTime);
  // The volume serial and the file index together tell one file from another, as a device and
  // inode pair would.
  status.device = info.dwVolumeSerialNumber;
  status.file_id = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  // Only the read-only attribute is mapped: it gives 0444, and anything else gives 0644. No
  // execute bits are ever set.
  status.permissions = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  return status;
}

}  // namespace

tl::expected<UniqueFd, std::error_code> open_file(const std::filesystem::path& path,
                                                  const OpenOptions& options) {
  DWORD access = 0;
  if (options.read) access |= GENERIC_READ;
  if (options.append) {
    // Append data without write data: the system puts every write at the end by itself,
    // as O_APPEND does, also among several writers.
    access |= (FILE_GENERIC_WRITE & ~FILE_WRITE_DATA);
  } else if (options.write) {
    access |= GENERIC_WRITE;
  }
  // Exclusive wins over truncate, and CREATE_NEW fails when the name exists. Without create,
  // exclusive has no effect and truncate needs an existing file. With neither create nor truncate,
  // the file must already exist.
  DWORD disposition = OPEN_EXISTING;
  if (options.create && options.exclusive) {
    disposition = CREATE_NEW;
  } else if (options.create && options.truncate) {
    disposition = CREATE_ALWAYS;
  } else if (options.create) {
    disposition = OPEN_ALWAYS;
  } else if (options.truncate) {
    disposition = TRUNCATE_EXISTING;
  }
  // A mode with no write bit, such as 0444, asks for a read-only file, while 0644 has 0200 set and
  // asks for a normal one.
  const DWORD attributes =
      (options.mode & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Opening the name itself (never what a link names) also keeps a dangling link from being
  // followed to create its target.
  const DWORD reparse = options.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  win::UniqueHandle file(::CreateFileW(path.c_str(), access, win::kShareAll, nullptr, disposition,
                                       attributes | reparse, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      // A directory of that name reads as access denied; say what it is.
      const DWORD found = ::GetFileAttributesW(path.c_str());
      if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return tl::unexpected(std::make_error_code(std::errc::is_a_directory));
      }
    }
    return tl::unexpected(win::error_code_of(error));
  }
  // With no_follow the handle is to the link itself, so a link is found and refused only after it
  // has been opened.
  if (options.no_follow && win::is_link(file.get())) {
    return tl::unexpected(make_error_code(FileRefusal::SymbolicLink));
  }
  // _O_NOINHERIT keeps the descriptor from children, and _O_BINARY stops newline translation.
  int flags = _O_BINARY | _O_NOINHERIT;
  if (!options.write && !options.append) flags |= _O_RDONLY;
  // The handle is moved in, so the descriptor now owns it. A negative result is reported as too
  // many open files.
  const int fd = win::descriptor_of(std::move(file), flags);
  if (fd < 0) return tl::unexpected(std::make_error_code(std::errc::too_many_files_open));
  return UniqueFd(fd);
}

tl::expected<std::size_t, std::error_code> read_some(int fd, char* buffer, std::size_t size) {
  HANDLE handle = win::handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  DWORD n = 0;
  // One call reads at most 1 GiB so the count fits a DWORD. A request of 3 GiB reads 1 GiB, and
  // the caller reads again for the rest.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle, buffer, chunk, &n, nullptr)) {
    // The writer of a pipe closed it: the end of the input.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return 0;
    return tl::unexpected(win::last_error());
  }
  return n;
}

// The offset goes in through OVERLAPPED split into halves: 0x100000010 becomes Offset 0x10 and
// OffsetHigh 1. A read at or past the end gives 0.
tl::expected<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, char* buffer,
                                                   std::size_t size) {
  HANDLE handle = win::handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!::ReadFile(handle, buffer, chunk, &n, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return tl::unexpected(win::last_error());
  }
  return n;
}

tl::expected<void, std::error_code> write_exactly(int fd, std::string_view data) {
  HANDLE handle = win::handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  // Straight to the handle, past the C runtime's text translation.
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handle, data.data(), chunk, &n, nullptr)) return tl::unexpected(win::last_error());
    // Partial writes are resumed from where they stopped until the whole of the data has been
    // written.
    data.remove_prefix(n);
  }
  return {};
}

tl::expected<void, std::error_code> sync_file(int fd) {
  if (!::FlushFileBuffers(win::handle_of(fd))) return tl::unexpected(win::last_error());
  return {};
}

// Sets the end of the file at `size`, whatever the current position.
tl::expected<void, std::error_code> truncate_file(int fd, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFileInformationByHandle(win::handle_of(fd), FileEndOfFileInfo, &end, sizeof end)) {
    return tl::unexpected(win::last_error());
  }
  return {};
}

// Modes are not changed on Windows. Only open_file turns a mode without write bits into the
// read-only attribute.
void set_file_mode(int, unsigned) {}

tl::expected<void, std::error_code> close_file(UniqueFd fd) {
  // An empty UniqueFd closes as success. release() comes first so that the UniqueFd never closes
  // the descriptor a second time.
  if (!fd) return {};
  if (::_close(fd.release()) != 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

tl::expected<FileStatus, std::error_code> status_of(int fd) {
  HANDLE handle = win::handle_of(fd);
  if (handle == INVALID_HANDLE_VALUE) {
    return tl::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  }
  return status_of_handle(handle);
}

tl::expected<FileStatus, std::error_code> status_of(const std::filesystem::path& path,
                                                    Links links) {
  // Backup semantics are what let CreateFileW open a directory. With Links::Refuse the link itself
  // is opened, so it reports as Link.
  const DWORD reparse = links == Links::Refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  win::UniqueHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, win::kShareAll, nullptr,
                                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | reparse,
                                       nullptr));
  if (!file) return tl::unexpected(win::last_error());
  return status_of_handle(file.get());
}

// Only a console handle has a console mode, so files, pipes and NUL all give false.
bool is_terminal(int fd) {
  DWORD mode = 0;
  return ::GetConsoleMode(win::handle_of(fd), &mode) != 0;
}

// Both layers are redirected: the runtime's streams through _wfreopen, and the Win32 standard
// handles, which children inherit, through SetStdHandle.
void discard_standard_output() {
  // NUL takes whatever is written; the C runtime's descriptors 1 and 2 follow.
  std::FILE* out = ::_wfreopen(L"NUL", L"wb", stdout);
  std::FILE* err = ::_wfreopen(L"NUL", L"wb", stderr);
  (void)out;
  (void)err;
  win::UniqueHandle null(::CreateFileW(L"NUL", GENERIC_WRITE, win::kShareAll, nullptr, OPEN_EXISTING,
                                       0, nullptr));
  // When NUL cannot be opened, the Win32 standard handles stay as they were. Otherwise one handle
  // serves both, released so that it stays open.
  if (!null) return;
  ::SetStdHandle(STD_OUTPUT_HANDLE, null.get());
  ::SetStdHandle(STD_ERROR_HANDLE, null.release());
}

}  // namespace yav::platform
