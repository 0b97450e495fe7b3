#include "platform/process.h"

// windows.h first: the other Windows headers build on it.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>
// clang-format on

#include <climits>
#include <filesystem>

#include "platform/fs_quiet.h"
#include "platform/system.h"
#include "platform/win/win32.h"
#include "platform/win/winsock.h"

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

// Another process's start-up parameters, read from its memory: the PEB's address comes from
// NtQueryInformationProcess (looked up at run time; ntdll is always loaded), then
// ReadProcessMemory follows its pointers. Offsets are those of a 64-bit process.
constexpr std::size_t kParametersCurrentDirectory = 0x38;  // UNICODE_STRING DosPath
constexpr std::size_t kParametersCommandLine = 0x70;       // UNICODE_STRING
constexpr std::size_t kParametersEnvironment = 0x80;       // PVOID

using QueryProcess = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

class ProcessMemory {
 public:
  explicit ProcessMemory(std::uint32_t pid)
      : process_(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE,
                               static_cast<DWORD>(pid))) {}

  // The address of the process's RTL_USER_PROCESS_PARAMETERS.
  std::optional<std::uintptr_t> parameters() const {
    if (!process_) return std::nullopt;
    static const auto query = reinterpret_cast<QueryProcess>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    if (query == nullptr) return std::nullopt;
    PROCESS_BASIC_INFORMATION basic{};
    ULONG size = 0;
    if (query(process_.get(), ProcessBasicInformation, &basic, sizeof basic, &size) != 0 ||
        basic.PebBaseAddress == nullptr) {
      return std::nullopt;
    }
    PEB peb{};
    if (!read(reinterpret_cast<std::uintptr_t>(basic.PebBaseAddress), &peb, sizeof peb)) {
      return std::nullopt;
    }
    return reinterpret_cast<std::uintptr_t>(peb.ProcessParameters);
  }

  bool read(std::uintptr_t address, void* into, std::size_t size) const {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process_.get(), reinterpret_cast<const void*>(address), into, size,
                               &got) &&
           got == size;
  }

  std::optional<std::wstring> read_string(std::uintptr_t address) const {
    UNICODE_STRING text{};
    if (!read(address, &text, sizeof text)) return std::nullopt;
    std::wstring value(text.Length / sizeof(wchar_t), L'\0');
    if (!value.empty() &&
        !read(reinterpret_cast<std::uintptr_t>(text.Buffer), value.data(), text.Length)) {
      return std::nullopt;
    }
    return value;
  }

 private:
  win::UniqueHandle process_;
};

// The arguments of a command line by the rules CommandLineToArgvW and the C runtime apply.
std::vector<std::string> split_command_line(const std::wstring& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program's name: up to the next blank, or between quotes as it is.
  std::wstring program;
  if (i < line.size() && line[i] == L'"') {
    const auto close = line.find(L'"', i + 1);
    program = line.substr(i + 1, close == std::wstring::npos ? std::wstring::npos : close - i - 1);
    i = close == std::wstring::npos ? line.size() : close + 1;
  } else {
    while (i < line.size() && line[i] != L' ' && line[i] != L'\t') program.push_back(line[i++]);
  }
  args.push_back(win::narrow(program));
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == L'\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == L'"') {
        arg.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          arg.push_back(L'"');
          ++i;
        } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');  // "" inside quotes is one quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg.append(backslashes, L'\\');
        if (i < line.size() && (quoted || (line[i] != L' ' && line[i] != L'\t'))) {
          arg.push_back(line[i++]);
        }
      }
    }
    args.push_back(win::narrow(arg));
  }
  return args;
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

bool is_process_ending(std::uint64_t) {
  return false;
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

bool ask_process_to_end(std::uint64_t pid) {
  // A process without a window has no request to end that it could honour; it is ended.
  return terminate_process(pid);
}

std::optional<std::vector<std::string>> read_command_line(std::uint32_t pid) {
  if (!is_process_pid(pid)) return std::nullopt;
  ProcessMemory memory(pid);
  auto parameters = memory.parameters();
  if (!parameters) return std::nullopt;
  auto line = memory.read_string(*parameters + kParametersCommandLine);
  // A command line holds no NUL. One that does is not in place yet: a process that is still
  // starting can show its command line's length before its text (wine builds the block in
  // the new process), and its words then cannot be told.
  if (!line || line->find(L'\0') != std::wstring::npos) return std::nullopt;
  return split_command_line(*line);
}

std::optional<std::vector<std::string>> read_environment(std::uint32_t pid) {
  if (!is_process_pid(pid)) return std::nullopt;
  ProcessMemory memory(pid);
  auto parameters = memory.parameters();
  if (!parameters) return std::nullopt;
  std::uintptr_t block = 0;
  if (!memory.read(*parameters + kParametersEnvironment, &block, sizeof block) || block == 0) {
    return std::nullopt;
  }
  // The block ends at an empty entry; it is read a page at a time, as far as that (and never
  // past 4 MiB), so that no read crosses into memory the process does not have.
  constexpr std::size_t kPage = 4096;
  std::wstring text;
  std::uintptr_t at = block;
  while (text.size() * sizeof(wchar_t) < (std::size_t{4} << 20)) {
    const std::size_t chunk = kPage - at % kPage;
    std::wstring part(chunk / sizeof(wchar_t), L'\0');
    if (!memory.read(at, part.data(), part.size() * sizeof(wchar_t))) return std::nullopt;
    text += part;
    at += chunk;
    if (text.find(std::wstring_view(L"\0\0", 2)) != std::wstring::npos) break;
  }
  std::vector<std::string> entries;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find(L'\0', start);
    if (end == std::wstring::npos || end == start) break;
    entries.push_back(win::narrow(std::wstring_view(text).substr(start, end - start)));
    start = end + 1;
  }
  return entries;
}

std::filesystem::path working_dir_of(std::uint32_t pid) {
  if (!is_process_pid(pid)) return {};
  ProcessMemory memory(pid);
  auto parameters = memory.parameters();
  if (!parameters) return {};
  auto dir = memory.read_string(*parameters + kParametersCurrentDirectory);
  if (!dir) return {};
  // The process block keeps the folder with a trailing separator, by which Windows cannot
  // examine it; a drive's root keeps its own.
  std::filesystem::path path(*dir);
  while (path.has_relative_path() && !path.has_filename()) path = path.parent_path();
  return path;
}

std::string current_user() {
  return win::own_user();
}

ProcessUser process_user(std::uint32_t pid) {
  if (!is_process_pid(pid)) return ProcessUser::Unknown;
  // The user of its token, the one it acts as; a token we may not open cannot tell.
  auto theirs = win::user_of_process(static_cast<DWORD>(pid));
  const std::string ours = win::own_user();
  if (!theirs || theirs->empty() || ours.empty()) return ProcessUser::Unknown;
  return *theirs == ours ? ProcessUser::Ours : ProcessUser::Other;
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

std::optional<RawEnvironment> read_raw_environment(std::uint32_t pid) {
  auto entries = read_environment(pid);
  if (!entries) return std::nullopt;
  RawEnvironment raw;
  for (const auto& entry : *entries) {
    raw.text += entry;
    raw.text.push_back('\0');
  }
  return raw;
}

std::optional<std::string> environment_value(const RawEnvironment& environment,
                                             std::string_view name) {
  std::vector<std::string> entries;
  std::string_view rest = environment.text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    entries.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return environment_value(entries, name);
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

namespace {

// Windows file names match in any case.
bool same_file_name(std::string_view a, std::string_view b) {
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The full path of the image `pid` runs; none when it cannot be asked (another user's
// process, or one that has ended).
std::optional<std::filesystem::path> image_path(std::uint32_t pid) {
  win::UniqueHandle process(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!process) return std::nullopt;
  std::wstring path(32 * 1024, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) return std::nullopt;
  path.resize(size);
  return std::filesystem::path(path);
}

}  // namespace

bool is_this_program(const ProcessInfo& info) {
  const std::filesystem::path own_path = self_executable();
  const std::string own = win::narrow(own_path.filename().wstring());
  // The snapshot shows the executable's file name whole.
  if (same_file_name(own, info.name)) return true;
  // Started under another name (through a hard link, or as a file named otherwise): the
  // file it runs has our name, or is our very file.
  if (!is_process_pid(info.pid)) return false;
  auto theirs = image_path(info.pid);
  if (!theirs) return false;
  if (same_file_name(own, win::narrow(theirs->filename().wstring()))) return true;
  const FileIdentity their_file = file_identity(*theirs);
  static const FileIdentity our_file = file_identity(own_path);
  return their_file.exists && our_file.exists && their_file.device == our_file.device &&
         their_file.file == our_file.file;
}

std::optional<bool> runs_our_file(std::uint32_t pid) {
  if (pid == current_pid()) return true;
  auto theirs = image_path(pid);
  if (!theirs) return std::nullopt;
  const FileIdentity their_file = file_identity(*theirs);
  static const FileIdentity our_file = file_identity(self_executable());
  if (!their_file.exists || !our_file.exists) return std::nullopt;
  return their_file.device == our_file.device && their_file.file == our_file.file;
}

}  // namespace yav::platform
