#include "platform/output.h"

#include <io.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/output_writer.h"
#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// How often a wait on a writing thread looks at the interrupt.
constexpr DWORD kInterruptLookMs = 20;

// A write to a pipe or a console cannot be told to give up at a deadline (a console waits
// while its user selects text or holds its output), so it runs on a thread of its own, which
// is cancelled (CancelSynchronousIo) when the deadline passes or the interrupt fires. The
// state is shared: a write that ignores its cancellation is left to finish.
// A write given up at its deadline must not go on later: its caller has already counted
// what was written (a listener keeps the rest of the message in its spool and prints it
// again). So each chunk begins only while the write is not withdrawn, and a withdrawn write
// begins no further chunk; only a chunk already in the system may still complete.
enum ChunkState : int { kBetweenChunks, kInChunk, kWithdrawn };

struct BoundedWrite {
  HANDLE output = INVALID_HANDLE_VALUE;
  bool console = false;
  std::string text;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::atomic<int> state{kBetweenChunks};
};

// True when the next chunk may begin; false once the write was withdrawn.
bool begin_chunk(BoundedWrite& write) {
  int expected = kBetweenChunks;
  return write.state.compare_exchange_strong(expected, kInChunk);
}

// True when the write goes on after this chunk.
bool end_chunk(BoundedWrite& write) {
  int expected = kInChunk;
  return write.state.compare_exchange_strong(expected, kBetweenChunks);
}

using StepHook = std::function<void(win::WriterStep)>;
std::mutex hook_mutex;
StepHook step_hook;

void writer_step(win::WriterStep step) {
  StepHook hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = step_hook;
  }
  if (hook) hook(step);
}

// A console is handed the text as UTF-16, which it shows whatever its code page; `done`
// counts the bytes of the UTF-8 text whose characters it took.
void write_console(BoundedWrite& write) {
  std::vector<std::size_t> ends;
  const std::wstring wide = win::console_text(write.text, &ends);
  std::size_t units = 0;
  while (units < wide.size()) {
    // Kept well below what one console write takes; a surrogate pair stays whole.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - units, 8192));
    if (units + chunk < wide.size() && IS_HIGH_SURROGATE(wide[units + chunk - 1])) --chunk;
    DWORD n = 0;
    if (!begin_chunk(write)) return;
    const bool wrote = ::WriteConsoleW(write.output, wide.data() + units, chunk, &n, nullptr) && n;
    if (wrote) {
      units += n;
      write.done = ends[units - 1];
    }
    const bool more = end_chunk(write);
    if (!wrote) {
      write.failed = true;
      return;
    }
    if (!more) return;
  }
}

void run_write(BoundedWrite& write) {
  if (write.console) {
    write_console(write);
    return;
  }
  while (write.done < write.text.size()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(write.text.size() - write.done, 1 << 20));
    DWORD n = 0;
    if (!begin_chunk(write)) return;
    const bool wrote =
        ::WriteFile(write.output, write.text.data() + write.done.load(), chunk, &n, nullptr);
    if (wrote) write.done += n;
    const bool more = end_chunk(write);
    if (!wrote) {
      write.failed = true;
      return;
    }
    if (!more) return;
  }
}

// The writing thread is kept for the next write: a listener writes once per message, and a
// thread started for each costs far more than the write (seconds per hundred messages under
// wine on a busy machine). A thread whose write ignored its cancellation is left to it, and
// ends once that write does.
struct Writer {
  win::UniqueHandle thread;
  win::UniqueHandle wake;      // auto-reset: `job` is set
  win::UniqueHandle finished;  // auto-reset: `job` is done
  std::shared_ptr<BoundedWrite> job;
  std::atomic<bool> abandoned{false};
};

std::mutex idle_mutex;
std::shared_ptr<Writer> idle_writer;  // a writer waiting for its next job

DWORD WINAPI run_writer(void* arg) {
  auto* shared = static_cast<std::shared_ptr<Writer>*>(arg);
  std::shared_ptr<Writer> writer = std::move(*shared);
  delete shared;
  for (;;) {
    if (::WaitForSingleObject(writer->wake.get(), INFINITE) != WAIT_OBJECT_0) return 0;
    writer_step(win::WriterStep::BeforeWrite);
    run_write(*writer->job);
    writer_step(win::WriterStep::WriteDone);
    ::SetEvent(writer->finished.get());
    if (writer->abandoned) return 0;
  }
}

std::shared_ptr<Writer> take_writer() {
  {
    std::lock_guard lock(idle_mutex);
    if (idle_writer) return std::move(idle_writer);
  }
  auto writer = std::make_shared<Writer>();
  writer->wake.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  writer->finished.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!writer->wake || !writer->finished) return nullptr;
  auto* arg = new std::shared_ptr<Writer>(writer);
  writer->thread.reset(::CreateThread(nullptr, 0, run_writer, arg, 0, nullptr));
  if (!writer->thread) {
    delete arg;
    return nullptr;
  }
  return writer;
}

void keep_writer(std::shared_ptr<Writer> writer) {
  writer->job.reset();
  std::lock_guard lock(idle_mutex);
  idle_writer = std::move(writer);
}

bool is_closed_error(DWORD error) {
  return error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

WriteEnd write_direct(HANDLE file, std::string_view text, const Interrupt& interrupt,
                      std::size_t& done) {
  while (done < text.size()) {
    if (interrupt.fired()) return WriteEnd::Interrupted;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(file, text.data() + done, chunk, &n, nullptr)) return WriteEnd::Closed;
    done += n;
  }
  return WriteEnd::Done;
}

}  // namespace

WriteEnd wait_writable(int fd, std::chrono::steady_clock::time_point deadline,
                       const Interrupt& interrupt) {
  // Windows cannot tell whether a pipe has room without writing to it; what it can tell is
  // whether its reader has gone. The write that follows keeps its own deadline.
  (void)deadline;
  if (interrupt.fired()) return WriteEnd::Interrupted;
  return output_reader_gone(fd) ? WriteEnd::Closed : WriteEnd::Done;
}

WriteEnd write_within(int fd, std::string_view text, std::chrono::steady_clock::time_point deadline,
                      const Interrupt& interrupt, std::size_t* written) {
  std::size_t done = 0;
  auto finish = [&](WriteEnd end) {
    if (written != nullptr) *written = done;
    return end;
  };
  HANDLE file = win::handle_of(fd);
  if (file == INVALID_HANDLE_VALUE) return finish(WriteEnd::Closed);
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(file, &mode) != 0;
  if (!console && ::GetFileType(file) != FILE_TYPE_PIPE) {
    return finish(write_direct(file, text, interrupt, done));
  }
  if (interrupt.fired()) return finish(WriteEnd::Interrupted);
  auto writer = take_writer();
  if (!writer) return finish(WriteEnd::Closed);
  auto write = std::make_shared<BoundedWrite>();
  write->output = file;
  write->console = console;
  write->text.assign(text);
  writer->job = write;
  ::SetEvent(writer->wake.get());
  WriteEnd end = WriteEnd::Done;
  bool idle = false;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left_ms, 0, kInterruptLookMs));
    if (::WaitForSingleObject(writer->finished.get(), wait) == WAIT_OBJECT_0) {
      end = write->failed ? WriteEnd::Closed : WriteEnd::Done;
      idle = true;
      break;
    }
    if (interrupt.fired()) {
      end = WriteEnd::Interrupted;
    } else if (left_ms <= 0) {
      end = WriteEnd::TimedOut;
    } else {
      continue;
    }
    // A thread that has not begun (a busy machine may leave it unscheduled for seconds)
    // now writes nothing; one in the middle of a chunk begins no further one.
    const bool in_chunk = write->state.exchange(kWithdrawn) == kInChunk;
    if (in_chunk) {
      ::CancelSynchronousIo(writer->thread.get());
      // A write the system could not cancel is left to its thread; `done` is what was
      // counted up to now.
      if (::WaitForSingleObject(writer->finished.get(), 1000) == WAIT_OBJECT_0) idle = true;
    }
    if (!write->failed && write->done == write->text.size()) end = WriteEnd::Done;
    break;
  }
  if (idle) {
    keep_writer(std::move(writer));
  } else {
    // Its thread ends once it is done with this write: woken again if it was already back
    // waiting, it finds the write withdrawn and writes nothing more.
    writer->abandoned = true;
    ::SetEvent(writer->wake.get());
  }
  done = write->done;
  return finish(end);
}

void win::set_writer_step_hook(std::function<void(win::WriterStep)> hook) {
  std::lock_guard lock(hook_mutex);
  step_hook = std::move(hook);
}

bool output_reader_gone(int fd) {
  HANDLE file = win::handle_of(fd);
  if (file == INVALID_HANDLE_VALUE || ::GetFileType(file) != FILE_TYPE_PIPE) return false;
  // Writing nothing to a pipe fails once its reader has closed it, and never waits.
  DWORD n = 0;
  if (::WriteFile(file, "", 0, &n, nullptr)) return false;
  return is_closed_error(::GetLastError());
}

}  // namespace yav::platform
