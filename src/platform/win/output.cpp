#include "platform/output.h"

#include <io.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/win32.h"

namespace yav::platform {
namespace {

// How often a wait on a writing thread looks at the interrupt.
constexpr DWORD kInterruptLookMs = 20;

// A write to a pipe or a console cannot be told to give up at a deadline (a console waits
// while its user selects text or holds its output), so it runs on a thread of its own, which
// is cancelled (CancelSynchronousIo) when the deadline passes or the interrupt fires. The
// state is shared: a write that ignores its cancellation is left to finish.
struct BoundedWrite {
  HANDLE output = INVALID_HANDLE_VALUE;
  bool console = false;
  std::string text;
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
};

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
    if (!::WriteConsoleW(write.output, wide.data() + units, chunk, &n, nullptr) || n == 0) {
      write.failed = true;
      return;
    }
    units += n;
    write.done = ends[units - 1];
  }
}

DWORD WINAPI run_write(void* arg) {
  auto* shared = static_cast<std::shared_ptr<BoundedWrite>*>(arg);
  std::shared_ptr<BoundedWrite> write = std::move(*shared);
  delete shared;
  if (write->console) {
    write_console(*write);
    return 0;
  }
  while (write->done < write->text.size()) {
    const DWORD chunk =
        static_cast<DWORD>(std::min<std::size_t>(write->text.size() - write->done, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(write->output, write->text.data() + write->done.load(), chunk, &n, nullptr)) {
      write->failed = true;
      return 0;
    }
    write->done += n;
  }
  return 0;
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
  auto write = std::make_shared<BoundedWrite>();
  write->output = file;
  write->console = console;
  write->text.assign(text);
  auto* arg = new std::shared_ptr<BoundedWrite>(write);
  win::UniqueHandle thread(::CreateThread(nullptr, 0, run_write, arg, 0, nullptr));
  if (!thread) {
    delete arg;
    return finish(WriteEnd::Closed);
  }
  WriteEnd end = WriteEnd::Done;
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left_ms, 0, kInterruptLookMs));
    if (::WaitForSingleObject(thread.get(), wait) == WAIT_OBJECT_0) {
      end = write->failed ? WriteEnd::Closed : WriteEnd::Done;
      break;
    }
    if (interrupt.fired()) {
      end = WriteEnd::Interrupted;
    } else if (left_ms <= 0) {
      end = WriteEnd::TimedOut;
    } else {
      continue;
    }
    ::CancelSynchronousIo(thread.get());
    // A write the system could not cancel is left to its thread; `done` is what was
    // counted up to now.
    if (::WaitForSingleObject(thread.get(), 1000) == WAIT_OBJECT_0 && !write->failed &&
        write->done == write->text.size()) {
      end = WriteEnd::Done;
    }
    break;
  }
  done = write->done;
  return finish(end);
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
