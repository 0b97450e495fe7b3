// The processes that run in the caller's memory: a captured child's supervisor, the middle of
// a detached start, and a child until its exec. They are started with `clone` and `CLONE_VM`
// on stacks of their own, so that no page tables are copied and no copy-on-write fault hits a
// caller that keeps running. Their code is child_launch.cpp alone, built without sanitizers
// and without stack protector: it runs on stacks no sanitizer knows and with the TLS of the
// caller's thread, so it calls no library function at all (a test checks its object) and
// makes every system call directly.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace yav::platform::launch {

/// What the child and its starter report back through a close-on-exec pipe. Each record is
/// one write of 8 bytes (below PIPE_BUF, so records from two processes never interleave).
enum class Report : std::int32_t {
  Chdir = 1,
  Exec = 2,
  Setup = 3,
  Pid = 4,
  Exited = 5,
  Signaled = 6
};

struct ReportRecord {
  std::int32_t what;
  std::int32_t value;
};

/// Everything the child needs until its exec, prepared beforehand: between the start and the
/// exec nothing may allocate.
struct ExecPlan {
  const char* program = nullptr;  // what execve() gets
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // none: ours
  int stdin_fd = -1;          // -1: inherit ours; else above 2
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool own_group = false;
  int report_fd = -1;
};

/// The pipes between the caller and the supervisor of one child.
struct SupervisorPipes {
  int start_write;   // the child's pid, then exec failures; closed once the child has exec'd
  int status_write;  // how the child ended
  int control_read;  // closed by the caller when it is done with the child
};

/// What a supervisor is started with. It lives in the caller's frame until the supervisor
/// is reaped.
struct SupervisorStart {
  const ExecPlan* plan = nullptr;
  SupervisorPipes pipes{-1, -1, -1};
  void* child_stack = nullptr;
  /// The child's pid, written by the kernel as the supervisor starts the child, before the
  /// child runs; 0 until then. Read it atomically: it changes under the caller.
  int child_pid = 0;
};

/// What the middle of a detached start is started with.
struct DetachedStart {
  const ExecPlan* plan = nullptr;
  void* child_stack = nullptr;
};

/// Starts the supervisor of one captured child on `stack_top` with every signal blocked and
/// exit signal 0 (so it can be reaped even where SIGCHLD is ignored). It starts the child,
/// reports its pid once the child has exec'd, keeps the ended child unreaped until the caller
/// closes the control pipe, and ends the child's group if the caller dies first. Its pid, or
/// a negated errno.
long start_supervisor(SupervisorStart& start, void* stack_top) noexcept;

/// Starts the middle of a detached start on `stack_top` (new session, the child, its pid
/// reported, gone) and returns once it has ended. Its pid (to reap), or a negated errno.
long start_middle(const DetachedStart& start, void* stack_top) noexcept;

}  // namespace yav::platform::launch
