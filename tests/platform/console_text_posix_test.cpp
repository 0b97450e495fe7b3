/*
 * For a 10-byte write and a 1 MiB write, checks that failure_of reports a pipe with no reader as
 * EPIPE and as the reader gone, and a full device as ENOSPC with its system message, not as a gone
 * reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/console_text.h"
#include "platform/support/failed_write.h"
#include "platform/system.h"

namespace yav::platform {
namespace {

using testing::failure_of;

TEST(ConsoleText, AWriteThatFailsTellsWhetherTheReaderHasGone) {
  // Without this, a write to a pipe whose read end is closed would raise SIGPIPE and end the test
  // process instead of returning EPIPE.
  ignore_sigpipe();
  for (std::size_t size : {std::size_t{10}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::FILE* gone = ::fdopen(fds[1], "wb");
    ASSERT_NE(gone, nullptr);
    const OutputFailure broken = failure_of(gone, size);
    EXPECT_EQ(broken.code, EPIPE);
    EXPECT_TRUE(broken.reader_gone());
    std::fclose(gone);

    // On Linux, writes to /dev/full fail with ENOSPC.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    const OutputFailure no_room = failure_of(full, size);
    EXPECT_EQ(no_room.code, ENOSPC);
    EXPECT_FALSE(no_room.reader_gone());
    EXPECT_EQ(no_room.text(), "No space left on device");
    std::fclose(full);
  }
}

}  // namespace
}  // namespace yav::platform
