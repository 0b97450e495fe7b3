// Ignoring SIGPIPE (POSIX).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.h"

namespace yav::platform {
namespace {

TEST(System, IgnoredSigpipeTurnsAWriteToAClosedPipeIntoEpipe) {
  // In a child, so this test process keeps the default and other tests still notice a
  // missing MSG_NOSIGNAL.
  pid_t pid = ::fork();
  if (pid == 0) {
    ignore_sigpipe();
    int fds[2];
    if (::pipe(fds) != 0) ::_exit(2);
    ::close(fds[0]);
    ssize_t n = ::write(fds[1], "x", 1);
    ::_exit(n < 0 && errno == EPIPE ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace yav::platform
