/*
 * POSIX tests of bump on the agent list under conditions that a forked process sets up. A named
 * pipe in the list's place must make bump report "gamma not recorded" on standard error rather
 * than block. Four forked writers of 25 bumps each must leave all 100 ids. A child holding an
 * exclusive flock on the list's directory must not hold bump past its 100 ms wait, and bump still
 * records "alpha".
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/agent_ids.h"
#include "base/support/agent_ids_fixture.h"

// The agent list beside other processes that fork makes: bumps at once, a holder of the lock.
namespace yav::base {
namespace {

TEST_F(AgentIdsTest, BumpNeverWaitsOnANamedPipeInPlaceOfTheList) {
  std::filesystem::create_directories(file().parent_path());
  // Opening a FIFO to read blocks until a writer appears, so a bump that opened it that way would
  // hang this test.
  ASSERT_EQ(::mkfifo(file().c_str(), 0644), 0);
  ::testing::internal::CaptureStderr();
  bump(file(), "gamma", BumpKind::Start);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("gamma not recorded"), std::string::npos);
}

// Bumps of one file from several processes at once: every id must survive.
TEST_F(AgentIdsTest, ConcurrentBumpsLoseNothing) {
  constexpr int kWriters = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child writes distinct ids such as "w2-7", and _exit leaves the child without running
      // gtest's exit handling.
      for (int i = 0; i < kEach; ++i) bump(file(), fmt::format("w{}-{}", w, i), BumpKind::Commune);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(read_from(file()).ids.size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(AgentIdsTest, BumpDoesNotWaitForeverOnAHolderThatNeverLetsGo) {
  std::filesystem::create_directories(file().parent_path());
  // `locked` tells the parent that the holder has its lock; `release` keeps the holder waiting
  // until the parent closes the write end.
  int locked[2], release[2];
  ASSERT_EQ(::pipe(locked), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Stands for a bump that was stopped while holding the lock.
    ::close(locked[0]);
    ::close(release[1]);
    int fd = ::open(file().parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::write(locked[1], "L", 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(locked[1]);
  ::close(release[0]);
  char byte = 0;
  // Waiting for the byte ensures the lock is held before bump runs.
  ASSERT_EQ(::read(locked[0], &byte, 1), 1) << "the holder could not take the lock";

  bump(file(), "alpha", BumpKind::Start, std::chrono::milliseconds(100));
  auto ids = read_from(file());
  ASSERT_EQ(ids.ids.size(), 1u);
  EXPECT_EQ(ids.ids[0].id, "alpha");
  EXPECT_EQ(ids.last_used, "alpha");

  ::close(release[1]);
  ::close(locked[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace yav::base
