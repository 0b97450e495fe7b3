#include "platform/process_list.h"

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include "platform/win/win32.h"

namespace yav::platform {

std::vector<std::uint32_t> list_process_ids() {
  std::vector<std::uint32_t> pids;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return pids;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID != 0) pids.push_back(static_cast<std::uint32_t>(entry.th32ProcessID));
    entry.dwSize = sizeof entry;
  }
  return pids;
}

}  // namespace yav::platform
