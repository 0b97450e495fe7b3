#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/output.h"
#include "platform/socket.h"
#include "platform/win/output_writer.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  HANDLE read = nullptr;
  UniqueFd write;
};

Pipe make_pipe() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, nullptr, 4096)) throw std::runtime_error("CreatePipe");
  return {read, UniqueFd(::_open_osfhandle(reinterpret_cast<std::intptr_t>(write), _O_BINARY))};
}

std::string read_some(HANDLE pipe, std::size_t size) {
  std::string data(size, '\0');
  DWORD got = 0;
  if (!::ReadFile(pipe, data.data(), static_cast<DWORD>(size), &got, nullptr)) return {};
  data.resize(got);
  return data;
}

TEST(OutputWin, APipeTakesTextUntranslatedAndAStalledOneTimesOutOrIsInterrupted) {
  Pipe pipe = make_pipe();
  std::size_t written = 0;
  EXPECT_EQ(write_within(pipe.write.get(), "a\nb\n", steady_now() + 10s, {}, &written),
            WriteEnd::Done);
  EXPECT_EQ(written, 4u);
  EXPECT_EQ(read_some(pipe.read, 4), "a\nb\n");  // never "\r\n"
  EXPECT_FALSE(output_reader_gone(pipe.write.get()));

  // Nobody reads: more than the pipe holds waits until the deadline, or the interrupt.
  const std::string flood(1 << 20, 'x');
  EXPECT_EQ(write_within(pipe.write.get(), flood, steady_now() + 200ms, {}), WriteEnd::TimedOut);
  auto stop = connected_pair();
  ASSERT_TRUE(stop);
  ASSERT_TRUE(send_all(stop->second.get(), "!", steady_now() + 5s));
  EXPECT_EQ(write_within(pipe.write.get(), flood, steady_now() + 60s, Interrupt{stop->first.get()}),
            WriteEnd::Interrupted);

  // The reader gone: the write fails at once.
  ::CloseHandle(pipe.read);
  EXPECT_TRUE(output_reader_gone(pipe.write.get()));
  EXPECT_EQ(write_within(pipe.write.get(), "late\n", steady_now() + 10s, {}), WriteEnd::Closed);
  EXPECT_EQ(wait_writable(pipe.write.get(), steady_now() + 10s, {}), WriteEnd::Closed);
}

// A write given up at its deadline before its thread began (a busy machine can leave that
// thread unscheduled for seconds) is never written later: its caller counted it unwritten
// and keeps the message to print it again. The thread is held past the deadline here.
TEST(OutputWin, AWriteGivenUpBeforeItsThreadBeganIsNeverWrittenLater) {
  Pipe pipe = make_pipe();
  std::atomic<bool> returned{false};
  std::atomic<bool> held{false};
  std::atomic<bool> thread_done{false};
  win::set_writer_step_hook([&](win::WriterStep step) {
    if (step == win::WriterStep::WriteDone) {
      thread_done = true;
      return;
    }
    if (held.exchange(true)) return;
    const auto limit = steady_now() + 60s;
    while (!returned && steady_now() < limit) std::this_thread::sleep_for(1ms);
  });
  std::size_t written = 7;
  EXPECT_EQ(write_within(pipe.write.get(), "late\n", steady_now() + 50ms, {}, &written),
            WriteEnd::TimedOut);
  EXPECT_EQ(written, 0u);
  returned = true;
  const auto limit = steady_now() + 60s;
  while (!thread_done && steady_now() < limit) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(thread_done);
  win::set_writer_step_hook(nullptr);
  DWORD available = 0;
  ASSERT_TRUE(::PeekNamedPipe(pipe.read, nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u) << read_some(pipe.read, available);

  // The next write is written as usual.
  EXPECT_EQ(write_within(pipe.write.get(), "next\n", steady_now() + 60s, {}, &written),
            WriteEnd::Done);
  EXPECT_EQ(read_some(pipe.read, 5), "next\n");
  ::CloseHandle(pipe.read);
}

// What the console shows on `row`, up to where the writing stopped.
std::wstring console_row(HANDLE console, SHORT row, SHORT width) {
  std::wstring cells(static_cast<std::size_t>(width), L' ');
  DWORD got = 0;
  if (!::ReadConsoleOutputCharacterW(console, cells.data(), static_cast<DWORD>(width),
                                     COORD{0, row}, &got)) {
    return {};
  }
  cells.resize(got);
  return cells;
}

// A console is handed the characters whatever its code page (a Linux terminal's under wine
// is 437): a write of the UTF-8 bytes would show "h├⌐llo". A byte that is not UTF-8 shows as
// U+FFFD, and the count is of the text's bytes. The program has a console only when it runs
// in one, as e2e.Console.AListenersMessageLinesShowAsSent starts it under `script`.
TEST(OutputWin, AConsoleShowsTheTextsCharactersAndAnInvalidByteAsAReplacement) {
  HANDLE console =
      ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) {
    if (std::getenv("YAV_CONSOLE_TEST") != nullptr) FAIL() << "no console";
    GTEST_SKIP() << "no console (shown under script)";
  }
  UniqueFd fd(::_open_osfhandle(reinterpret_cast<std::intptr_t>(console), _O_BINARY));
  ASSERT_TRUE(fd);
  const std::string text = "\nh\xc3\xa9llo \xe2\x9c\x93 w\xc3\xb6rld caf\xe9 ok\n";
  std::size_t written = 0;
  EXPECT_EQ(write_within(fd.get(), text, steady_now() + 60s, {}, &written), WriteEnd::Done);
  EXPECT_EQ(written, text.size());
  CONSOLE_SCREEN_BUFFER_INFO info{};
  ASSERT_TRUE(::GetConsoleScreenBufferInfo(console, &info));
  ASSERT_GT(info.dwCursorPosition.Y, 0);
  const std::wstring expected = L"h\u00e9llo \u2713 w\u00f6rld caf\ufffd ok";
  const std::wstring shown =
      console_row(console, static_cast<SHORT>(info.dwCursorPosition.Y - 1), info.dwSize.X);
  EXPECT_EQ(shown.substr(0, expected.size()), expected);
}

}  // namespace
}  // namespace yav::platform
