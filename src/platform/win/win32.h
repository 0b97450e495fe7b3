// What the Windows backend shares: UTF-8 <-> UTF-16 at the call, Windows errors as errno
// values, and an owned HANDLE. Included only by src/platform/win and the end-to-end
// harness's Windows code.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace yav::platform::win {

/// UTF-16 of UTF-8 text; an invalid byte becomes U+FFFD (and sets `*lossy` when given).
/// A surrogate in its three-byte form comes back as that UTF-16 unit, so text from `narrow`
/// round-trips. `unit_ends`, when given, receives for each UTF-16 unit how many bytes of
/// `text` the characters up to and including its own take.
std::wstring widen(std::string_view text, bool* lossy = nullptr,
                   std::vector<std::size_t>* unit_ends = nullptr);

/// The UTF-8 `text` as a console is handed it: `widen`'s UTF-16 (with `unit_ends` as there),
/// where a surrogate without its pair, which no valid UTF-8 holds, shows as U+FFFD.
std::wstring console_text(std::string_view text, std::vector<std::size_t>* unit_ends = nullptr);

/// UTF-8 of UTF-16 text. An unpaired surrogate is kept as its own three-byte sequence (as
/// WTF-8 does), so a name that is not valid Unicode stays distinguishable: such text is not
/// valid UTF-8, and `widen` gives the same UTF-16 back.
std::string narrow(std::wstring_view text);

/// The errno value that stands for a Windows error code (EIO when there is no close one).
int errno_of(DWORD error);

/// A Windows error as the portable error code the rest of the program compares with
/// std::errc.
inline std::error_code error_code_of(DWORD error) {
  return {errno_of(error), std::generic_category()};
}

/// Another opener may read, write, rename or delete a file we hold open, as POSIX allows.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/// The calling thread's last Windows error as a portable error code.
inline std::error_code last_error() {
  return error_code_of(::GetLastError());
}

/// True when the open `file` is a link: a reparse point whose tag marks a name surrogate
/// (symbolic links, junctions, mount points), whatever it points to.
bool is_link(HANDLE file);

/// A FILETIME (100 ns ticks since 1601-01-01) as a system clock time, and back.
std::chrono::system_clock::time_point time_point_of(const FILETIME& time);
FILETIME file_time_of(std::chrono::system_clock::time_point when);

/// Owns one HANDLE and closes it on destruction. Move-only.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, INVALID_HANDLE_VALUE));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (valid() && handle_ != handle) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/// Hands `handle` to the C runtime as a descriptor that a UniqueFd can own (closing the
/// descriptor closes the handle); -1, with the handle closed, when the runtime refuses it.
int descriptor_of(UniqueHandle handle, int flags);

/// The HANDLE behind a C runtime descriptor; INVALID_HANDLE_VALUE when there is none.
HANDLE handle_of(int fd);

}  // namespace yav::platform::win
