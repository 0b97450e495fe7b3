// A zombie process, which only POSIX systems have: for the *_posix_test.cpp files.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/support/scratch.h"

namespace yav::testing {

/// A child that has exited but is not reaped yet (a zombie) until destroyed.
class Zombie {
 public:
  Zombie() {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(0);
    // Wait (with a deadline) until /proc shows the exited child as a zombie.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto stat = slurp(fmt::format("/proc/{}/stat", pid_));
      if (stat && stat->find(") Z") != std::string::npos) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "child never became a zombie";
  }
  ~Zombie() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace yav::testing
