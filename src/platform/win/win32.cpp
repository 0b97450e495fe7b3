/*
 * Windows helpers shared by the backend: hand-written UTF-8 and UTF-16 conversion, Windows error
 * codes mapped to errno values, the exchange between HANDLEs and C runtime descriptors, link
 * detection and FILETIME conversion. `widen` and `narrow` are built as inverses: `narrow` writes
 * an unpaired surrogate as its own three-byte form, and `widen` accepts that form, so any UTF-16
 * name survives `narrow` followed by `widen`. `console_text` runs `widen` and then blanks out the
 * surrogates that did not pair up. No function keeps state between calls.
 */
#include "platform/win/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

namespace yav::platform::win {

std::wstring widen(std::string_view text, bool* lossy, std::vector<std::size_t>* unit_ends) {
  std::wstring out;
  out.reserve(text.size());
  // Read as unsigned so that comparisons with 0x80 and above hold where char is signed.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds check comes first, so a sequence cut short at the end of `text` is never read past;
  // it falls to the one-byte U+FFFD case.
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = byte(i);
    // The default is one byte decoded as U+FFFD. This covers stray continuation bytes, the leads
    // 0xC0, 0xC1 and 0xF5 to 0xFF, and any lead whose continuations are missing; the next byte is
    // then decoded afresh.
    std::uint32_t cp = 0xFFFD;
    std::size_t length = 1;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF && continuation(i + 1)) {
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (lead & 0x1Fu) << 6 | (byte(i + 1) & 0x3Fu);
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
      cp = (lead & 0x0Fu) << 12 | (byte(i + 1) & 0x3Fu) << 6 | (byte(i + 2) & 0x3Fu);
      // Overlong forms are refused; surrogates pass, so that `narrow` round-trips.
      if (cp >= 0x800) {
        length = 3;
      } else {
        // An overlong form such as E0 80 80 keeps length 1, so the lead and then each continuation
        // byte become separate U+FFFDs.
        cp = 0xFFFD;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(i + 1) && continuation(i + 2) &&
               continuation(i + 3)) {
      cp = (lead & 0x07u) << 18 | (byte(i + 1) & 0x3Fu) << 12 | (byte(i + 2) & 0x3Fu) << 6 |
           (byte(i + 3) & 0x3Fu);
      // Values above 0x10FFFF (from F4 90 and up) and overlong four-byte forms below 0x10000 are
      // refused the same way.
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        length = 4;
      } else {
        cp = 0xFFFD;
      }
    }
    // Only the one-byte replacement marks loss; a genuine U+FFFD in `text` (EF BF BD) has length 3
    // and does not.
    if (cp == 0xFFFD && length == 1 && lossy != nullptr) *lossy = true;
    if (cp >= 0x10000) {
      // Example: U+1F600 minus 0x10000 is 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200
      // = 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      // Both units of a pair record the same end, the byte after the whole four-byte sequence; one
      // entry is pushed for each UTF-16 unit.
      if (unit_ends != nullptr) unit_ends->push_back(i + length);
    } else {
      out.push_back(static_cast<wchar_t>(cp));
    }
    i += length;
    if (unit_ends != nullptr) unit_ends->push_back(i);
  }
  return out;
}

std::wstring console_text(std::string_view text, std::vector<std::size_t>* unit_ends) {
  std::wstring wide = widen(text, nullptr, unit_ends);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    // A valid pair is skipped whole. Otherwise a surrogate can only have come from a three-byte
    // surrogate form in `text`; replacing it one unit for one unit leaves `unit_ends` correct.
    if (IS_HIGH_SURROGATE(wide[i]) && i + 1 < wide.size() && IS_LOW_SURROGATE(wide[i + 1])) {
      ++i;
    } else if (IS_HIGH_SURROGATE(wide[i]) || IS_LOW_SURROGATE(wide[i])) {
      wide[i] = 0xFFFD;
    }
  }
  return wide;
}

std::string narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Read as 16 bits so the unit lies in 0 to 0xFFFF whatever the sign of wchar_t.
    std::uint32_t cp = static_cast<std::uint16_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | cp >> 6));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // A lone surrogate lands here: 0xD800 becomes ED A0 80, which `widen` reads back as 0xD800.
      out.push_back(static_cast<char>(0xE0 | cp >> 12));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | cp >> 18));
      out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // A malformed name and a directory-name error both report as missing.
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    // Any code not listed becomes EIO.
    default:
      return EIO;
  }
}

int descriptor_of(UniqueHandle handle, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle.get()), flags);
  // Ownership passes to the descriptor only on success. On failure the by-value `handle` closes
  // the HANDLE when it is destroyed at return.
  if (fd >= 0) handle.release();
  return fd;
}

HANDLE handle_of(int fd) {
  // A negative descriptor returns at once without asking the runtime.
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

bool is_link(HANDLE file) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // A failed query counts as not a link.
  if (!::GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         IsReparseTagNameSurrogate(tag.ReparseTag);
}

// FILETIME counts 100 ns from 1601-01-01; the Unix epoch is 11644473600 s later.
std::chrono::system_clock::time_point time_point_of(const FILETIME& time) {
  const auto ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
  // Example: 116444736000000000 ticks is 11644473600 s, so the result is the Unix epoch.
  const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_1601(ticks);
  // The cast to the clock's resolution truncates toward zero.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          since_1601 - std::chrono::seconds(11'644'473'600)));
}

FILETIME file_time_of(std::chrono::system_clock::time_point when) {
  // Converted to ticks before the epochs' difference is added: in nanoseconds the sum would
  // overflow.
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  const Ticks since_1601 = std::chrono::duration_cast<Ticks>(when.time_since_epoch()) +
                           Ticks(std::chrono::seconds(11'644'473'600));
  const auto ticks = static_cast<std::uint64_t>(since_1601.count());
  FILETIME time{};
  // FILETIME stores the 64-bit count as two 32-bit halves.
  time.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return time;
}

}  // namespace yav::platform::win
