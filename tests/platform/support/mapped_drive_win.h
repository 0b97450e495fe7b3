// A drive letter that names a test's folder for as long as the object lives, so that a
// drive's root can be a folder the test owns. Windows maps it like `subst`; wine resolves
// drives through its prefix's dosdevices links, which only its mount manager makes.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace yav::platform::testing {

class MappedDrive {
 public:
  /// Maps the first free letter of `letters` to `folder`; throws when none can be mapped.
  MappedDrive(const std::filesystem::path& folder, std::wstring_view letters = L"QRSTUVWXY") {
    for (wchar_t letter : letters) {
      const std::wstring root{letter, L':', L'\\'};
      if (::GetDriveTypeW(root.c_str()) != DRIVE_NO_ROOT_DIR) continue;
      if (!map(letter, folder)) continue;
      letter_ = letter;
      return;
    }
    throw std::runtime_error("no drive letter could be mapped");
  }
  ~MappedDrive() {
    if (wine_unix_name() != nullptr) {
      wine_define(letter_, nullptr);
    } else {
      const std::wstring name{letter_, L':'};
      ::DefineDosDeviceW(DDD_REMOVE_DEFINITION, name.c_str(), nullptr);
    }
  }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

  /// The drive's root, "Q:\".
  std::filesystem::path root() const { return std::wstring{letter_, L':', L'\\'}; }

 private:
  using UnixName = char*(__cdecl*)(const wchar_t*);
  static UnixName wine_unix_name() {
    return reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  }

  static bool map(wchar_t letter, const std::filesystem::path& folder) {
    if (auto unix_name = wine_unix_name()) {
      char* target = unix_name(folder.c_str());
      if (target == nullptr) return false;
      const bool made = wine_define(letter, target);
      ::HeapFree(::GetProcessHeap(), 0, target);
      return made &&
             ::GetDriveTypeW(std::wstring{letter, L':', L'\\'}.c_str()) != DRIVE_NO_ROOT_DIR;
    }
    const std::wstring name{letter, L':'};
    return ::DefineDosDeviceW(0, name.c_str(), folder.c_str()) != 0;
  }

  // Wine's mount manager request that winecfg sends to add or (without a target) remove a
  // drive.
  static bool wine_define(wchar_t letter, const char* unix_target) {
    struct UnixDrive {
      ULONG size;
      ULONG type;
      ULONG fs_type;
      DWORD serial;
      ULONGLONG unix_dev;
      WCHAR letter;
      USHORT mount_point_offset;
      USHORT device_offset;
      USHORT label_offset;
    };
    const std::size_t length = unix_target ? std::strlen(unix_target) + 1 : 0;
    std::vector<char> request(sizeof(UnixDrive) + length);
    UnixDrive drive{};
    drive.size = static_cast<ULONG>(request.size());
    drive.type = unix_target ? DRIVE_FIXED : DRIVE_NO_ROOT_DIR;
    drive.letter = static_cast<WCHAR>(letter | 0x20);
    drive.mount_point_offset = unix_target ? static_cast<USHORT>(sizeof(UnixDrive)) : 0;
    std::memcpy(request.data(), &drive, sizeof drive);
    if (unix_target) std::memcpy(request.data() + sizeof(UnixDrive), unix_target, length);
    HANDLE manager =
        ::CreateFileW(L"\\\\.\\MountPointManager", GENERIC_READ | GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (manager == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL done = ::DeviceIoControl(
        manager, CTL_CODE('m', 32, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS),
        request.data(), static_cast<DWORD>(request.size()), nullptr, 0, &returned, nullptr);
    ::CloseHandle(manager);
    return done != 0;
  }

  wchar_t letter_ = L'Q';
};

}  // namespace yav::platform::testing
