#include "platform/child.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/backend.h"
#include "platform/system.h"
#include "platform/win/child_command_line.h"
#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// How often a child whose caller may give up on it looks at that caller's word.
constexpr DWORD kGiveUpLookMs = 50;

SpawnError failed(std::string message) {
  return SpawnError{SpawnErrorKind::Failed, std::move(message)};
}

bool has_separator(const std::string& name) {
  return name.find_first_of("/\\") != std::string::npos;
}

bool is_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A name without an extension is tried as given, then with ".exe" and ".com": what
// CreateProcessW itself can start (a ".cmd" or ".bat" file needs cmd.exe, which we never
// run: its own parsing of the command line would change the arguments).
std::optional<std::filesystem::path> program_file(const std::filesystem::path& candidate) {
  if (candidate.has_extension() && is_file(candidate)) return candidate;
  for (const wchar_t* extension : {L".exe", L".com"}) {
    std::filesystem::path with = candidate;
    with += extension;
    if (is_file(with)) return with;
  }
  return std::nullopt;
}

// The script that stands where a program was looked for (npm installs commands as
// "<name>.cmd"), which is never run, so that the error can name it.
std::optional<std::filesystem::path> script_file(const std::filesystem::path& candidate) {
  if (candidate.has_extension()) return std::nullopt;
  for (const wchar_t* extension : {L".cmd", L".bat"}) {
    std::filesystem::path with = candidate;
    with += extension;
    if (is_file(with)) return with;
  }
  return std::nullopt;
}

// Looks `name` up as CreateProcessW would be asked to start it: a path as given, else in
// each folder of `path_value` in turn. `script` receives the first script found in its
// place on the way, when no program is found.
std::optional<std::filesystem::path> search(const std::string& name,
                                            const std::optional<std::string>& path_value,
                                            std::optional<std::filesystem::path>& script) {
  if (name.empty()) return std::nullopt;
  const std::filesystem::path wide(win::widen(name));
  if (has_separator(name)) {
    auto found = program_file(wide);
    if (!found) script = script_file(wide);
    return found;
  }
  std::string_view dirs = path_value ? std::string_view(*path_value) : std::string_view();
  while (!dirs.empty()) {
    const auto semicolon = dirs.find(';');
    std::string_view dir = dirs.substr(0, semicolon);
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(win::widen(dir)) / wide;
      if (auto found = program_file(candidate)) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(*found, ec);
        return ec ? *found : absolute;
      }
      if (!script) script = script_file(candidate);
    }
    if (semicolon == std::string_view::npos) break;
    dirs.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

// What CreateProcessW itself says of a program it cannot find, no system text added; a
// script found in its place is named, with what would run instead.
SpawnError not_found_error(const std::optional<std::filesystem::path>& script) {
  std::string message = "CreateProcessW failed";
  if (script) {
    const std::string stem = win::narrow(script->stem().native());
    message += fmt::format(
        "; only {} was found ({}), a script, which is never run: install the native {}.exe",
        win::narrow(script->filename().native()), win::narrow(script->native()), stem);
  }
  return SpawnError{SpawnErrorKind::NotFound, std::move(message)};
}

bool same_name(std::wstring_view entry, std::wstring_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != L'=') return false;
  return ::CompareStringOrdinal(entry.data(), static_cast<int>(name.size()), name.data(),
                                static_cast<int>(name.size()), TRUE) == CSTR_EQUAL;
}

struct Prepared {
  std::filesystem::path program;
  std::wstring command_line;
  std::optional<std::wstring> environment;  // a whole block; none: inherit ours
  std::optional<std::wstring> cwd;
};

tl::expected<Prepared, SpawnError> prepare(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return tl::unexpected(failed("no program to run"));
  std::vector<std::wstring> env;
  const bool own_block = spec.clear_env || !spec.env.empty();
  if (own_block && !spec.clear_env) {
    wchar_t* block = ::GetEnvironmentStringsW();
    for (const wchar_t* at = block; at != nullptr && *at != L'\0'; at += wcslen(at) + 1) {
      env.emplace_back(at);
    }
    if (block != nullptr) ::FreeEnvironmentStringsW(block);
  }
  // Windows compares the names without regard to case.
  auto changed = backend::apply_env_changes(
      spec.env, env, [](const std::string& text) { return win::widen(text); }, same_name);
  if (!changed) return tl::unexpected(changed.error());
  Prepared prepared;
  std::optional<std::string> path_value;
  if (own_block) {
    for (const auto& entry : env) {
      if (same_name(entry, L"PATH")) path_value = win::narrow(std::wstring_view(entry).substr(5));
    }
    std::wstring block;
    for (const auto& entry : env) {
      block += entry;
      block.push_back(L'\0');
    }
    if (env.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    prepared.environment.emplace(std::move(block));
  } else {
    path_value = get_env("PATH");
  }
  std::optional<std::filesystem::path> script;
  auto program = search(spec.argv[0], path_value, script);
  if (!program) return tl::unexpected(not_found_error(script));
  prepared.program = *program;
  // The program is named by the command line's first token alone (no application name is
  // passed): the path found, so that nothing else is searched for.
  std::vector<std::wstring> args{prepared.program.native()};
  for (std::size_t i = 1; i < spec.argv.size(); ++i) args.push_back(win::widen(spec.argv[i]));
  prepared.command_line = win::command_line_of(args);
  if (spec.cwd) prepared.cwd = spec.cwd->native();
  return prepared;
}

// An inheritable copy of one of our handles, for the child's handle list.
win::UniqueHandle inheritable_copy(HANDLE handle) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return {};
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return {};
  }
  return win::UniqueHandle(copy);
}

win::UniqueHandle open_null(bool for_writing) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return win::UniqueHandle(::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                         OPEN_EXISTING, 0, nullptr));
}

struct PipeEnds {
  win::UniqueHandle ours;
  win::UniqueHandle theirs;  // inheritable, for the child's handle list
};

// `child_reads`: the child reads the pipe (its stdin); otherwise it writes it.
std::optional<PipeEnds> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return std::nullopt;
  PipeEnds ends;
  ends.ours.reset(child_reads ? write : read);
  ends.theirs.reset(child_reads ? read : write);
  ::SetHandleInformation(ends.ours.get(), HANDLE_FLAG_INHERIT, 0);
  return ends;
}

// The attribute list that limits what the child inherits to `handles`.
class HandleList {
 public:
  static tl::expected<std::unique_ptr<HandleList>, SpawnError> make(std::vector<HANDLE> handles) {
    auto list = std::unique_ptr<HandleList>(new HandleList);
    list->handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0)
      return tl::unexpected(failed("InitializeProcThreadAttributeList size probe failed"));
    list->memory_.resize(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list->memory_.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
      return tl::unexpected(failed("InitializeProcThreadAttributeList init failed"));
    }
    list->initialised_ = true;
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     list->handles_.data(), list->handles_.size() * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return tl::unexpected(failed("UpdateProcThreadAttribute failed"));
    }
    return list;
  }
  ~HandleList() {
    if (initialised_) ::DeleteProcThreadAttributeList(get());
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(memory_.data());
  }

 private:
  HandleList() = default;
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> memory_;
  bool initialised_ = false;
};

struct Started {
  win::UniqueHandle process;
  win::UniqueHandle thread;
  DWORD pid = 0;
  bool inside_host_job = false;  // the host's job forbade breaking away
};

bool usable(HANDLE handle) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// CreateProcessW with only the given standard handles inherited (their handle list), no
// console window, outside the job we run in. A host job that forbids breaking away makes
// CREATE_BREAKAWAY_FROM_JOB fail with access denied: the child is then started inside it, and
// the result says so.
tl::expected<Started, SpawnError> create(Prepared& prepared, HANDLE in, HANDLE out, HANDLE err,
                                         DWORD flags) {
  std::vector<HANDLE> handles;
  for (HANDLE h : {out, err, in}) {
    if (usable(h) && std::find(handles.begin(), handles.end(), h) == handles.end()) {
      handles.push_back(h);
    }
  }
  std::unique_ptr<HandleList> list;
  if (!handles.empty()) {
    auto made = HandleList::make(handles);
    if (!made) return tl::unexpected(made.error());
    list = std::move(*made);
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = usable(in) ? in : INVALID_HANDLE_VALUE;
  info.StartupInfo.hStdOutput = usable(out) ? out : INVALID_HANDLE_VALUE;
  info.StartupInfo.hStdError = usable(err) ? err : INVALID_HANDLE_VALUE;
  info.lpAttributeList = list ? list->get() : nullptr;
  flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (prepared.environment) flags |= CREATE_UNICODE_ENVIRONMENT;
  for (DWORD attempt_flags : {flags | CREATE_BREAKAWAY_FROM_JOB, flags}) {
    std::wstring command_line = prepared.command_line;  // CreateProcessW may write into it
    PROCESS_INFORMATION child{};
    if (::CreateProcessW(
            nullptr, command_line.data(), nullptr, nullptr, list ? TRUE : FALSE, attempt_flags,
            prepared.environment ? prepared.environment->data() : nullptr,
            prepared.cwd ? prepared.cwd->c_str() : nullptr, &info.StartupInfo, &child)) {
      return Started{win::UniqueHandle(child.hProcess), win::UniqueHandle(child.hThread),
                     child.dwProcessId, (attempt_flags & CREATE_BREAKAWAY_FROM_JOB) == 0};
    }
    if (::GetLastError() != ERROR_ACCESS_DENIED ||
        (attempt_flags & CREATE_BREAKAWAY_FROM_JOB) == 0) {
      break;
    }
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_DIRECTORY && prepared.cwd) {
    return tl::unexpected(
        failed(fmt::format("{}: cannot enter {}: No such file or directory",
                           win::narrow(prepared.program.native()), win::narrow(*prepared.cwd))));
  }
  return tl::unexpected(failed("CreateProcessW failed"));
}

// Reads a pipe, keeping at most `limit` bytes, until every writer has closed it or the child
// `process` has ended and what it wrote has all been read: a process the child left behind
// may hold the pipe open for ever, and its output is not the child's. Reads take only what
// is there, so none ever blocks; while the pipe is empty the wait is on the child's end.
void drain(HANDLE pipe, HANDLE process, std::string& into, std::size_t limit, bool& capped) {
  char buffer[4096];
  DWORD idle_ms = 1;
  bool child_ended = false;
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return;
    if (available == 0) {
      if (child_ended) return;
      child_ended = ::WaitForSingleObject(process, idle_ms) == WAIT_OBJECT_0;
      idle_ms = std::min<DWORD>(idle_ms * 2, 50);
      continue;
    }
    idle_ms = 1;
    DWORD n = 0;
    if (!::ReadFile(pipe, buffer, std::min<DWORD>(available, sizeof buffer), &n, nullptr) ||
        n == 0) {
      return;
    }
    const std::size_t room = limit - std::min(limit, into.size());
    into.append(buffer, std::min<std::size_t>(room, n));
    if (n > room) capped = true;
  }
}

}  // namespace

tl::expected<ChildResult, SpawnError> backend::run_child(const ChildSpec& spec,
                                                         ChildOutput output) {
  auto prepared = prepare(spec);
  if (!prepared) return tl::unexpected(prepared.error());

  std::optional<PipeEnds> out_pipe;
  std::optional<PipeEnds> err_pipe;
  win::UniqueHandle out_copy;
  win::UniqueHandle err_copy;
  if (output == ChildOutput::Capture) {
    out_pipe = make_pipe(false);
    if (!out_pipe) return tl::unexpected(failed("CreatePipe (stdout) failed"));
    err_pipe = make_pipe(false);
    if (!err_pipe) return tl::unexpected(failed("CreatePipe (stderr) failed"));
  } else {
    out_copy = inheritable_copy(::GetStdHandle(STD_OUTPUT_HANDLE));
    err_copy = inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE));
  }
  // Without input to give, the child has no standard input at all.
  std::optional<PipeEnds> in_pipe;
  if (spec.stdin_data) {
    in_pipe = make_pipe(true);
    if (!in_pipe) return tl::unexpected(failed("CreatePipe (stdin) failed"));
  }

  // The whole tree of the child lives in a job: a time-out ends all of it, and so does our
  // own end (the job's last handle closing kills what is left in it). A detached start
  // inside the tree breaks away from it, as it is meant to outlive whoever started it.
  win::UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }

  auto started = create(*prepared, in_pipe ? in_pipe->theirs.get() : INVALID_HANDLE_VALUE,
                        out_pipe ? out_pipe->theirs.get() : out_copy.get(),
                        err_pipe ? err_pipe->theirs.get() : err_copy.get(),
                        CREATE_NO_WINDOW | CREATE_SUSPENDED);
  if (!started) return tl::unexpected(started.error());
  // Assigned before its first instruction, so nothing it starts escapes the job. A job that
  // cannot be joined (an old host job) leaves the child on its own: the limit then ends it alone.
  bool in_job = job && ::AssignProcessToJobObject(job.get(), started->process.get());
  // Our copies of the child's ends are closed, so each read ends when the child's last
  // holder has closed them.
  if (out_pipe) out_pipe->theirs.reset();
  if (err_pipe) err_pipe->theirs.reset();
  if (in_pipe) in_pipe->theirs.reset();
  out_copy.reset();
  err_copy.reset();

  ChildResult result;
  result.inside_host_job = started->inside_host_job;
  std::thread out_reader;
  std::thread writer;
  // Standard output is read on a thread of its own while this one reads standard error, so
  // a child that fills one while we wait on the other never stalls.
  if (out_pipe) {
    out_reader = std::thread([&] {
      drain(out_pipe->ours.get(), started->process.get(), result.out, spec.output_limit,
            result.out_capped);
    });
  }
  if (in_pipe) {
    writer = std::thread([&] {
      const std::string& data = *spec.stdin_data;
      std::size_t done = 0;
      while (done < data.size()) {
        DWORD n = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1 << 20));
        if (!::WriteFile(in_pipe->ours.get(), data.data() + done, chunk, &n, nullptr)) {
          result.input_error = fmt::format(
              "the child took {} of {} bytes of its input, then closed it", done, data.size());
          break;
        }
        done += n;
      }
      in_pipe->ours.reset();
    });
  }
  ::ResumeThread(started->thread.get());
  started->thread.reset();

  const DWORD wait =
      spec.timeout
          ? static_cast<DWORD>(std::clamp<long long>(spec.timeout->count(), 0, INFINITE - 1))
          : INFINITE;
  std::thread limit_keeper;
  // At the limit, or once the caller gives up, the child's whole tree ends, with exit code 1.
  auto keep_limit = [&] {
    if (spec.give_up == nullptr) {
      if (::WaitForSingleObject(started->process.get(), wait) != WAIT_TIMEOUT) return;
    } else {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
      for (;;) {
        if (spec.give_up->load(std::memory_order_acquire)) break;
        DWORD slice = kGiveUpLookMs;
        if (wait != INFINITE) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                end - std::chrono::steady_clock::now())
                                .count();
          if (left <= 0) break;
          slice = static_cast<DWORD>(std::min<long long>(left, kGiveUpLookMs));
        }
        if (::WaitForSingleObject(started->process.get(), slice) != WAIT_TIMEOUT) return;
      }
    }
    result.timed_out = true;
    if (in_job) {
      ::TerminateJobObject(job.get(), 1);
    } else {
      ::TerminateProcess(started->process.get(), 1);
    }
  };
  if (err_pipe) {
    limit_keeper = std::thread(keep_limit);
    drain(err_pipe->ours.get(), started->process.get(), result.err, spec.output_limit,
          result.err_capped);
    out_reader.join();
    limit_keeper.join();
  } else {
    keep_limit();
  }
  ::WaitForSingleObject(started->process.get(), INFINITE);
  if (writer.joinable()) {
    // The child is gone: a write still blocked ends with a broken pipe.
    writer.join();
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(started->process.get(), &code)) {
    result.wait_error = "the child's exit code could not be read";
    result.exit_code = -1;
  } else {
    result.exit_code = code == STILL_ACTIVE ? -1 : static_cast<int>(code);
  }
  return result;
}

tl::expected<std::uint32_t, SpawnError> spawn_detached(const ChildSpec& spec) {
  auto prepared = prepare(spec);
  if (!prepared) return tl::unexpected(prepared.error());
  win::UniqueHandle in = open_null(false);
  win::UniqueHandle out = open_null(true);
  // No console and its own process group: a console's Ctrl+C never reaches it, and it goes on
  // after we end.
  auto started = create(*prepared, in.get(), out.get(), out.get(),
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
  if (!started) return tl::unexpected(started.error());
  return static_cast<std::uint32_t>(started->pid);
}

bool is_child_supervisor(std::uint32_t) {
  // Windows makes no copies of a process that show its parent's command line.
  return false;
}

bool is_child_supervisor(const ProcessInfo&) {
  return false;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  std::optional<std::filesystem::path> script;
  return search(name, get_env("PATH"), script);
}

std::optional<SpawnError> program_not_found(const std::string& name) {
  if (has_separator(name)) return std::nullopt;
  std::optional<std::filesystem::path> script;
  if (search(name, get_env("PATH"), script)) return std::nullopt;
  return not_found_error(script);
}

}  // namespace yav::platform
