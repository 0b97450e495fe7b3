// The primer taken by processes started together.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hooks/primer.h"
#include "hooks/support/temp_home.h"

namespace yav::hooks {
namespace {

// Eight forked processes call take_primer_once on one fresh home; exactly one may report that it
// took the primer.
TEST(Primer, ConcurrentStartsShowItOnce) {
  test::TempHome home;
  std::filesystem::create_directories(home.home());
  constexpr int kProcs = 8;
  int pipes[kProcs][2];
  pid_t pids[kProcs];
  for (int i = 0; i < kProcs; ++i) {
    ASSERT_EQ(pipe(pipes[i]), 0);
    pids[i] = fork();
    if (pids[i] == 0) {
      const char shown = take_primer_once("1.11.22") ? '1' : '0';
      (void)!write(pipes[i][1], &shown, 1);
      // _exit ends the child without running the test framework's exit handlers.
      _exit(0);
    }
    close(pipes[i][1]);
  }
  int shown = 0;
  for (int i = 0; i < kProcs; ++i) {
    // A child that wrote nothing counts as not shown: the write ends are closed, so read sees end
    // of file and c stays '0'.
    char c = '0';
    (void)!read(pipes[i][0], &c, 1);
    close(pipes[i][0]);
    waitpid(pids[i], nullptr, 0);
    shown += c == '1';
  }
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace yav::hooks
