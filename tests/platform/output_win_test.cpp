#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/output.h"
#include "platform/socket.h"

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

}  // namespace
}  // namespace yav::platform
