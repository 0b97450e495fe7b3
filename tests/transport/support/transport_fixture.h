// Scaffolding for the transport tests: a fresh home directory per test, small file helpers,
// forked helper processes, and waiting with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace yav::transport::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// Polls `done` until it holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// The pid of a child that has exited and been reaped: no process holds it now.
inline std::uint32_t reaped_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

/// A test whose QVL_HOME is a fresh temporary directory, restored afterwards.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    std::string pattern = (fs::temp_directory_path() / "yav-transport-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = fs::canonical(pattern);  // as the home directory is handed out
    if (const char* old = ::getenv("QVL_HOME")) saved_home_ = old;
    ::setenv("QVL_HOME", home().c_str(), 1);
  }
  ~HomeTest() override {
    if (saved_home_) {
      ::setenv("QVL_HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("QVL_HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path yavery() const { return home() / "yavery"; }

 private:
  fs::path root_;
  std::optional<std::string> saved_home_;
};

/// A forked child running `body` and exiting with its result; killed and reaped when
/// destroyed. `body` must only use async-signal-safe-ish work of its own process (we fork a
/// test process, so keep it to plain calls into the code under test).
class Forked {
 public:
  explicit Forked(const std::function<int()>& body) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int rc = 1;
      try {
        rc = body();
      } catch (...) {
        rc = 99;
      }
      ::_exit(rc);
    }
  }
  ~Forked() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  pid_t pid() const { return pid_; }
  /// Waits for the child; its exit status, or 128 + signal.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  /// Waits at most `limit` for the child; its exit status as `wait`, or none when it still
  /// runs (it is then killed and reaped).
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) {
      kill();
      return std::nullopt;
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  /// The exit status as `wait` when the child has ended; none, without waiting, while it runs.
  std::optional<int> try_wait() {
    int status = 0;
    if (reaped_ || ::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  /// SIGKILL and reap.
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace yav::transport::testing
