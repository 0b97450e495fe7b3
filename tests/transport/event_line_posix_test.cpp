// EVENT lines written to a pipe whose reader has gone (POSIX pipes and SIGPIPE).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "transport/event_line.h"

namespace yav::transport {
namespace {

TEST(EmitEventLine, ReportsAReaderGoneFromAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::FILE* gone = ::fdopen(fds[1], "w");
  auto old = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(emit_event_line("alpha", "beta", "hi", false, gone));
  ::signal(SIGPIPE, old);
  std::fclose(gone);
}

}  // namespace
}  // namespace yav::transport
