#include "platform/system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace yav::platform {
namespace {

TEST(System, SelfExecutableIsThisTestProgram) {
  auto self = self_executable();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "yav_platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(self));
}

TEST(System, EnvironmentReadsTellUnsetFromEmpty) {
  const char* name = "YAV_PLATFORM_TEST_VARIABLE";
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> plain, nonempty;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"x y", "x y", "x y"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(name, c.value, 1);
    } else {
      ::unsetenv(name);
    }
    EXPECT_EQ(get_env(name), c.plain);
    EXPECT_EQ(get_env_nonempty(name), c.nonempty);
  }
  ::unsetenv(name);
}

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
