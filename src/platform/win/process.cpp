#include "platform/process.h"

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <windows.h>
#include <tlhelp32.h>
// clang-format on

#include <climits>

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// Pid 0 is the idle process; pids above INT_MAX are refused as on other systems, so that a
// record's pid means the same everywhere.
bool is_process_pid(std::uint64_t pid) {
  return pid != 0 && pid <= INT_MAX;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_process_alive(std::uint64_t pid) {
  if (!is_process_pid(pid)) return false;
  win::UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                          static_cast<DWORD>(pid)));
  if (!process) {
    // A process we may not examine still runs (as EPERM from kill() tells elsewhere).
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  // A process that has ended can still be opened while anyone holds a handle to it; only
  // one that has not signalled its end is running. (Its exit code cannot tell: a process may
  // exit with STILL_ACTIVE's value.)
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool terminate_process(std::uint64_t pid) {
  if (!is_process_pid(pid) || pid == current_pid()) return false;
  win::UniqueHandle process(
      ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;  // no such process
  if (::TerminateProcess(process.get(), 1)) return true;
  // Terminating a process that has just ended fails; it is gone all the same.
  return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

std::optional<std::string> environment_value(const std::vector<std::string>& environment,
                                             std::string_view name) {
  // Windows compares the names of environment variables without regard to ASCII case.
  for (const auto& entry : environment) {
    if (entry.size() <= name.size() || entry[name.size()] != '=') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = ascii_lower(entry[i]) == ascii_lower(name[i]);
    }
    if (same) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::uint32_t current_pid() {
  return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
  if (!is_process_pid(pid)) return std::nullopt;
  win::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::nullopt;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == pid) {
      ProcessInfo info;
      info.pid = pid;
      info.parent_pid = static_cast<std::uint32_t>(entry.th32ParentProcessID);
      std::wstring_view name(entry.szExeFile);
      info.name = win::narrow(name.substr(0, name.find(L'\0')));
      info.state = 'R';
      return info;
    }
    entry.dwSize = sizeof entry;
  }
  return std::nullopt;
}

std::uint32_t RealProcessSource::self_pid() const {
  return current_pid();
}

std::optional<ProcessInfo> RealProcessSource::lookup(std::uint32_t pid) const {
  return read_process(pid);
}

}  // namespace yav::platform
