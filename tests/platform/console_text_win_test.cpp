/*
 * For a 10-byte write and a 1 MiB write on Windows, checks that failure_of reports a pipe whose
 * read handle is closed as EPIPE and as the reader gone. It also checks that a handle opened only
 * for reading gives some nonzero code that does not count as a gone reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "platform/console_text.h"
#include "platform/support/failed_write.h"

namespace yav::platform {
namespace {

// A C runtime stream that writes to `handle`.
std::FILE* stream_of(HANDLE handle) {
  // The C runtime descriptor takes over the handle, so fclose on the stream closes it too;
  // _O_BINARY stops line-end translation.
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_BINARY);
  if (fd < 0) throw std::runtime_error("_open_osfhandle");
  return ::_fdopen(fd, "wb");
}

using testing::failure_of;

TEST(ConsoleTextWin, AWriteThatFailsTellsWhetherTheReaderHasGone) {
  for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, nullptr, 4096));
    ::CloseHandle(read);
    std::FILE* gone = stream_of(write);
    const OutputFailure broken = failure_of(gone, size);
    EXPECT_EQ(broken.code, EPIPE);
    EXPECT_TRUE(broken.reader_gone());
    std::fclose(gone);

    // A handle that takes no writes.
    HANDLE read_only = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
    std::FILE* refused = stream_of(read_only);
    const OutputFailure failed = failure_of(refused, size);
    // Only a nonzero code is required, since no single errno is expected for a handle without
    // write access.
    EXPECT_NE(failed.code, 0);
    EXPECT_FALSE(failed.reader_gone());
    std::fclose(refused);
  }
}

}  // namespace
}  // namespace yav::platform
