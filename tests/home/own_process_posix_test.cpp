#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "home/own_process.h"
#include "platform/child.h"
#include "platform/process.h"

namespace yav::home {
namespace {

// Between its fork or clone and its exec a child shows its parent's name, command line and
// environment, and is no supervisor: only having run no program of its own tells it apart.
// The child here is held before its exec until the test lets it go.
TEST(OwnProcess, AChildHeldBeforeItsExecIsNotOurs) {
  int hold[2];
  int ready[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);  // or the release would never be seen
    ::close(ready[0]);
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(hold[0], &byte, 1);  // until released, then the exec
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(hold[0]);
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto pid = static_cast<std::uint32_t>(child);
  auto info = platform::read_process(pid);
  ASSERT_TRUE(info);
  EXPECT_TRUE(platform::is_this_program(*info));
  EXPECT_EQ(platform::read_command_line(pid), platform::read_command_line(platform::current_pid()));
  EXPECT_FALSE(platform::is_child_supervisor(pid));
  EXPECT_TRUE(info->before_exec);
  EXPECT_FALSE(runs_own_program(pid));
  ::close(hold[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace yav::home
