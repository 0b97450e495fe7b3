// The harness's processes on Windows: CreateProcessW with pipes for the three streams, output
// read as it comes with PeekNamedPipe, the exit code from GetExitCodeProcess.
// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "e2e/support/harness.h"
#include "e2e/support/harness_system.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "platform/win/child_command_line.h"
#include "platform/win/win32.h"

namespace yav::e2e {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::win::UniqueHandle;

namespace system {

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return env;
  for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
    // "=C:=C:\..." entries are the shell's per-drive folders, not variables.
    if (*entry != L'=') env.push_back(platform::win::narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

std::map<std::string, std::string> sandbox_variables(const fs::path& root) {
  // The system's own folders stay on the path: a Windows program needs them. The build's
  // Windows fakes (a git.exe that answers every call) are not on it: a test that wants one
  // puts it there.
  const std::string fakes = platform::utf8_of(root / "fakes");
  const std::string system_path = platform::get_env("PATH").value_or("");
  return {{"PATH", fakes + (system_path.empty() ? "" : ";" + system_path)},
          {"USERPROFILE", platform::utf8_of(root)},
          {"LOCALAPPDATA", platform::utf8_of(root / "AppData" / "Local")}};
}

}  // namespace system

namespace {

// A pipe whose end for the child is inheritable (it goes in the child's handle list) and
// whose end for us is not.
struct Pipe {
  UniqueHandle ours;
  UniqueHandle theirs;
};

Pipe make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  // A large buffer, as a Linux pipe has: the harness writes a program's whole input before
  // it reads that program's output.
  if (!::CreatePipe(&read, &write, &inherit, 1 << 20))
    throw std::runtime_error("CreatePipe failed");
  Pipe pipe{UniqueHandle(child_reads ? write : read), UniqueHandle(child_reads ? read : write)};
  ::SetHandleInformation(pipe.ours.get(), HANDLE_FLAG_INHERIT, 0);
  return pipe;
}

// The attribute list that limits what the child inherits to its three streams: a program
// started beside it (another sender whose input is held open) must not keep its pipes open.
class HandleList {
 public:
  explicit HandleList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    memory_.resize(size);
    if (!::InitializeProcThreadAttributeList(get(), 1, 0, &size)) {
      throw std::runtime_error("InitializeProcThreadAttributeList failed");
    }
    if (!::UpdateProcThreadAttribute(get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(get());
      throw std::runtime_error("UpdateProcThreadAttribute failed");
    }
  }
  ~HandleList() { ::DeleteProcThreadAttributeList(get()); }
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
  }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> memory_;
};

}  // namespace

struct Process::Native {
  UniqueHandle process;
  UniqueHandle out;
  UniqueHandle err;
  UniqueHandle in;
  // Ended by `kill`: its exit code is ours, not its own.
  bool killed = false;
  std::optional<int> exit_code;
};

Process::Process(const std::vector<std::string>& argv, Options options)
    : native_(std::make_unique<Native>()) {
  Pipe out = make_pipe(false);
  Pipe err = make_pipe(false);
  // Closed before the start, so that no write of the child can reach a reader.
  if (options.no_reader) out.ours.reset();
  if (options.closed_output) out.theirs.reset();
  Pipe in;
  if (options.input || options.hold_input) {
    in = make_pipe(true);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    in.theirs.reset(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inherit, OPEN_EXISTING, 0, nullptr));
  }

  std::vector<std::wstring> arguments;
  for (const auto& a : argv) arguments.push_back(platform::win::widen(a));
  std::wstring command_line = platform::win::command_line_of(arguments);
  std::wstring environment;
  for (const auto& e : options.env) {
    environment += platform::win::widen(e);
    environment.push_back(L'\0');
  }
  environment.push_back(L'\0');
  const std::wstring program = platform::win::widen(argv.at(0));
  const std::wstring cwd = options.cwd.empty() ? std::wstring() : options.cwd.wstring();

  std::vector<HANDLE> inherited{in.theirs.get(), err.theirs.get()};
  if (out.theirs) inherited.push_back(out.theirs.get());
  HandleList list(inherited);
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = in.theirs.get();
  info.StartupInfo.hStdOutput = out.theirs.get();
  info.StartupInfo.hStdError = err.theirs.get();
  info.lpAttributeList = list.get();
  // A process group of its own, so that `terminate` reaches it alone.
  const DWORD flags =
      EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  PROCESS_INFORMATION child{};
  // Wine fails a start now and then with an internal error while other threads start
  // processes too; a start that fails so is tried again.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::wstring line = command_line;  // CreateProcessW may write into it
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                         environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &info.StartupInfo,
                         &child)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
    std::this_thread::sleep_for(50ms * (attempt + 1));
  }
  if (error != ERROR_SUCCESS) {
    throw std::runtime_error("CreateProcessW failed for " + argv.at(0) + ": error " +
                             std::to_string(error));
  }
  ::CloseHandle(child.hThread);
  native_->process.reset(child.hProcess);
  pid_ = child.dwProcessId;
  native_->out = std::move(out.ours);
  native_->err = std::move(err.ours);
  native_->in = std::move(in.ours);
  if (options.input && !options.hold_input) close_input(*options.input);
}

Process::~Process() {
  if (!native_->exit_code && ::WaitForSingleObject(native_->process.get(), 0) != WAIT_OBJECT_0) {
    ::TerminateProcess(native_->process.get(), 1);
    ::WaitForSingleObject(native_->process.get(), 10000);
  }
}

void Process::write_input(const std::string& text) {
  if (!native_->in) return;
  // A program may end without reading its input: the write then fails, and the rest is
  // dropped.
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    if (!::WriteFile(native_->in.get(), text.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      break;
    }
    done += wrote;
  }
}

void Process::close_input(const std::string& text) {
  if (!native_->in) return;
  write_input(text);
  native_->in.reset();
}

bool Process::pump(Clock::time_point until) {
  for (;;) {
    bool open = false;
    bool got = false;
    for (auto [pipe, sink] : {std::pair{&native_->out, &out_}, std::pair{&native_->err, &err_}}) {
      if (!*pipe) continue;
      DWORD available = 0;
      if (!::PeekNamedPipe(pipe->get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe->reset();  // every writer is gone
        continue;
      }
      open = true;
      if (available == 0) continue;
      char buf[65536];
      DWORD read = 0;
      if (::ReadFile(pipe->get(), buf, std::min<DWORD>(available, sizeof buf), &read, nullptr) &&
          read > 0) {
        sink->append(buf, read);
        got = true;
      }
    }
    if (!open) return false;
    if (got || Clock::now() >= until) return true;
    std::this_thread::sleep_for(2ms);
  }
}

int Process::wait_exit(std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (!native_->exit_code) {
    if (::WaitForSingleObject(native_->process.get(), 0) == WAIT_OBJECT_0) {
      DWORD code = 0;
      ::GetExitCodeProcess(native_->process.get(), &code);
      native_->exit_code = native_->killed ? -1 : static_cast<int>(code);
      break;
    }
    if (Clock::now() >= until) return -1;
    // Keep the pipes drained so the child never blocks on a full one.
    if (!pump(std::min(until, Clock::now() + 20ms))) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // Collect what is left in the pipes (they end when every writer is gone). A writer that
  // outlives the process (a successor) keeps a pipe open: stop when idle.
  while ((native_->out || native_->err) && Clock::now() < until) {
    const std::size_t before = out_.size() + err_.size();
    if (!pump(std::min(until, Clock::now() + 50ms))) break;
    if (out_.size() + err_.size() == before) break;
  }
  return *native_->exit_code;
}

void Process::kill() {
  if (::WaitForSingleObject(native_->process.get(), 0) == WAIT_OBJECT_0) return;
  if (::TerminateProcess(native_->process.get(), 1)) native_->killed = true;
}

void Process::terminate() {
  // Its process group bears its pid (CREATE_NEW_PROCESS_GROUP); Ctrl+C cannot be sent to a
  // group, Ctrl+Break can.
  ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_);
}

void Process::close_output() {
  native_->out.reset();
}

}  // namespace yav::e2e
