#include "home/own_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/child.h"
#include "platform/process.h"
#include "platform/process_list.h"

namespace yav::home {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint32_t> tracer_of_self() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("TracerPid:", 0) == 0) {
      const auto pid = std::stoul(line.substr(10));
      return pid == 0 ? std::nullopt : std::optional<std::uint32_t>(pid);
    }
  }
  return std::nullopt;
}

// A process that shows our command line, is not us and is no supervisor: a copy of this
// process that has not run its own program yet.
std::optional<std::uint32_t> copy_of_self() {
  const auto ours = platform::read_command_line(platform::current_pid());
  for (std::uint32_t pid : platform::list_process_ids()) {
    if (pid == platform::current_pid() || platform::is_child_supervisor(pid)) continue;
    auto info = platform::read_process(pid);
    if (info && info->state != 'Z' && platform::read_command_line(pid) == ours) return pid;
  }
  return std::nullopt;
}

// Between its clone and its exec a child of the spawner shows our name, command line and
// environment, and is no supervisor; only having run no program of its own tells it apart.
// strace holds the child's exec, so it can be looked at meanwhile.
TEST(OwnProcess, AChildHeldBeforeItsExecIsNotOurs) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string self = std::to_string(::getppid());
    ::execl("/usr/bin/strace", "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=execve",
            "-e", "inject=execve:delay_enter=60000000", "-p", self.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto end_tracer = [&] {
    ::kill(tracer, SIGTERM);  // strace lets its tracees go on as it ends
    ::waitpid(tracer, nullptr, 0);
  };
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!tracer_of_self() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!tracer_of_self()) {
    end_tracer();
    GTEST_SKIP() << "strace cannot trace this process here";
  }

  platform::ChildSpec spec;
  spec.argv = {"/bin/true"};
  std::thread spawner([&] { (void)platform::spawn_detached(spec); });
  std::optional<std::uint32_t> held;
  while (!(held = copy_of_self()) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (held) {
    auto info = platform::read_process(*held);
    ASSERT_TRUE(info);
    EXPECT_TRUE(platform::is_this_program(*info));
    EXPECT_TRUE(info->before_exec);
    EXPECT_FALSE(runs_own_program(*held));
  }
  end_tracer();
  spawner.join();
  ASSERT_TRUE(held) << "the held child was not found";
}

}  // namespace
}  // namespace yav::home
