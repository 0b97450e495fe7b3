// A file that another program holds open as a viewer, a backup or sync tool or a scanner does
// on Windows: reading and writing shared, deletion not, so the file can be written but not
// removed, renamed or replaced while it is held.
#pragma once

#include <windows.h>

#include <filesystem>

namespace yav::platform::testing {

class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& path)
      : handle_(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }
  void release() {
    if (held()) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

}  // namespace yav::platform::testing
