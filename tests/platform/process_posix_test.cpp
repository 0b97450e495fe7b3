#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/support/test_support.h"
#include "platform/system.h"

namespace yav::platform {
namespace {

using testing::read_file;
using testing::wait_until;

// Started again by a test under another name or path, this test program holds still before
// any test runs, until its standard input closes.
[[maybe_unused]] const bool kHeldCopy = [] {
  if (std::getenv("YAV_TEST_HOLD") == nullptr) return false;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  std::_Exit(0);
}();

std::string own_comm() {
  auto comm = read_file("/proc/self/comm").value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// A forked child that optionally renames itself, says it is ready, and lives until released.
class HeldChild {
 public:
  explicit HeldChild(const char* name = nullptr) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);  // or the release would never be seen
      if (name != nullptr) ::prctl(PR_SET_NAME, name, 0, 0, 0);
      char byte = 'r';
      (void)!::write(ready[1], &byte, 1);
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    release_.reset(hold[1]);
    char byte;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
  }
  ~HeldChild() {
    release_.reset();
    if (!reaped_) ::waitpid(pid_, nullptr, 0);
  }
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;

  pid_t pid() const { return pid_; }
  int reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
  bool reaped_ = false;
};

TEST(ProcessLiveness, LiveChildIsAliveAndItsRowNamesUsAsParent) {
  HeldChild child;
  EXPECT_TRUE(is_process_alive(static_cast<std::uint64_t>(child.pid())));
  auto info = read_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pid, static_cast<std::uint32_t>(child.pid()));
  EXPECT_EQ(info->parent_pid, current_pid());
  EXPECT_EQ(info->name, own_comm());
  EXPECT_NE(info->state, 'Z');
}

TEST(ProcessLiveness, ZombieAndReapedChildAreNotAlive) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  auto upid = static_cast<std::uint32_t>(pid);
  ASSERT_TRUE(wait_until([&] {
    auto info = read_process(upid);
    return info && info->state == 'Z';
  }));
  // The zombie still answers kill(pid, 0); only its state tells it is finished.
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_FALSE(is_process_alive(upid));

  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_FALSE(is_process_alive(upid));
  EXPECT_FALSE(read_process(upid));
}

// A killed process counts as ending from the signal on, until it is reaped; a running one,
// and a pid that is none, never do.
TEST(ProcessLiveness, AKilledChildIsEndingAndARunningOneIsNot) {
  HeldChild child;
  const auto pid = static_cast<std::uint64_t>(child.pid());
  EXPECT_FALSE(is_process_ending(pid));
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return is_process_ending(pid); }));
  child.reap();
  EXPECT_FALSE(is_process_ending(pid));
  EXPECT_FALSE(is_process_ending(0));
}

// A process is this user's only when both its real and its effective user are ours; a
// status whose Uid line cannot be read tells nothing.
TEST(ProcessUser, TheRealAndEffectiveUserOfTheStatusDecide) {
  struct Case {
    std::string_view status;
    std::uint32_t ours;
    ProcessUser user;
  } cases[] = {
      {"Name:\tyav\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n"
       "Gid:\t1000\t1000\t1000\t1000\n",
       1000, ProcessUser::Ours},
      {"Uid:\t0\t0\t0\t0\n", 0, ProcessUser::Ours},
      {"Uid:\t1000\t1000\t1000\t1000", 1000, ProcessUser::Ours},  // no line end
      {"Uid:\t1000\t1000\t0\t0\n", 1000, ProcessUser::Ours},      // saved, fs: not asked
      {"Uid:\t65534\t65534\t65534\t65534\n", 0, ProcessUser::Other},
      {"Uid:\t1000\t0\t0\t0\n", 1000, ProcessUser::Other},        // effective another user
      {"Uid:\t0\t1000\t1000\t1000\n", 1000, ProcessUser::Other},  // real another user
      {"Uid:\t4294967295\t4294967295\t0\t0\n", 1000, ProcessUser::Other},
      {"Name:\tUid:\t1000\t1000\nUid:\t0\t0\t0\t0\n", 1000, ProcessUser::Other},
      {"", 1000, ProcessUser::Unknown},
      {"Name:\tyav\nGid:\t1000\t1000\t1000\t1000\n", 1000, ProcessUser::Unknown},
      {"Uid:\n", 1000, ProcessUser::Unknown},
      {"Uid:\t1000\n", 1000, ProcessUser::Unknown},
      {"Uid:\t1000\tx\t1000\t1000\n", 1000, ProcessUser::Unknown},
      {"Uid:\t1000x\t1000\n", 1000, ProcessUser::Unknown},
      {"Uid:\t-1\t1000\n", 1000, ProcessUser::Unknown},
      {"Uid:\t99999999999\t1000\n", 1000, ProcessUser::Unknown},
      {" Uid:\t1000\t1000\n", 1000, ProcessUser::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(user_of_proc_status(c.status, c.ours), c.user) << c.status;
  }
}

// Ours is ours; a process that is gone cannot be told.
TEST(ProcessUser, OfThisProcessAndOfOneGone) {
  EXPECT_EQ(process_user(current_pid()), ProcessUser::Ours);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(process_user(static_cast<std::uint32_t>(pid)), ProcessUser::Unknown);
  EXPECT_EQ(process_user(0), ProcessUser::Unknown);
}

TEST(ProcessLiveness, ThisProcessIsKnownByTheKernelsPid) {
  EXPECT_EQ(current_pid(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessTermination, KillsALiveChildAndCountsAGoneOneAsDone) {
  HeldChild child;
  auto pid = static_cast<std::uint64_t>(child.pid());
  EXPECT_TRUE(terminate_process(pid));
  int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_TRUE(terminate_process(pid));
}

TEST(ProcessTermination, AsksALiveChildToEndWithSigterm) {
  HeldChild child;
  EXPECT_TRUE(ask_process_to_end(static_cast<std::uint64_t>(child.pid())));
  int status = child.reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_FALSE(ask_process_to_end(0));
  EXPECT_FALSE(ask_process_to_end(current_pid()));
}

TEST(ProcessTable, CommandLineIsReadArgumentByArgument) {
  auto own = read_command_line(current_pid());
  ASSERT_TRUE(own);
  ASSERT_FALSE(own->empty());
  // The kernel names a process by the first 15 bytes of its program's file name.
  EXPECT_EQ(std::filesystem::path(own->front()).filename().string().substr(0, 15), own_comm());
  EXPECT_EQ(read_command_line(0), std::nullopt);
  HeldChild gone;
  const auto pid = static_cast<std::uint32_t>(gone.pid());
  ASSERT_TRUE(terminate_process(pid));
  gone.reap();
  EXPECT_EQ(read_command_line(pid), std::nullopt);
}

TEST(ProcessTable, NameWithBlanksAndParenthesesKeepsTheRealParent) {
  // A name built to fool a parser that stops at the first ')'.
  HeldChild child("a) Z 1 (b)");
  auto info = read_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "a) Z 1 (b)");
  EXPECT_EQ(info->parent_pid, current_pid());
  EXPECT_NE(info->state, 'Z');
}

TEST(ProcessTable, ParsesStatLines) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t pid, ppid;
    char state;
    const char* name;
  };
  const Case cases[] = {
      {"42 (bash) S 7 42 42 0 -1\n", true, 42, 7, 'S', "bash"},
      {"42 (a) b) R 1 0 0\n", true, 42, 1, 'R', "a) b"},
      {"9 (x (y) z) Z 0 0\n", true, 9, 0, 'Z', "x (y) z"},
      {"5 () S 3", true, 5, 3, 'S', ""},
      {"42 (bash S 7 42\n", false, 0, 0, '?', ""},   // no ')'
      {"42 (bash)", false, 0, 0, '?', ""},           // nothing after the name
      {"42 (bash) S\n", false, 0, 0, '?', ""},       // no parent pid
      {"42 (bash) S x 1\n", false, 0, 0, '?', ""},   // parent pid not a number
      {"42 (bash) S 7x 1\n", false, 0, 0, '?', ""},  // trailing junk in the parent pid
      {"x (bash) S 7\n", false, 0, 0, '?', ""},      // pid not a number
      {"", false, 0, 0, '?', ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto info = parse_proc_stat(c.text);
    ASSERT_EQ(info.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(info->pid, c.pid);
    EXPECT_EQ(info->parent_pid, c.ppid);
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->name, c.name);
  }
}

TEST(ProcessTable, ExitSignalIsTheThirtyEighthField) {
  const std::string head =
      "26044 (c a t) R 26000 26000 23314 0 -1 4194304 99 0 0 0 0 0 0 0 20 0 1 0 ";
  const std::string middle = "1134780 3133440 407 18446744073709551615 1 2 3 0 0 0 0 0 0 0 0 0 ";
  EXPECT_EQ(parse_proc_stat(head + middle + "17 3 0 0\n")->exit_signal, 17);
  EXPECT_EQ(parse_proc_stat(head + middle + "0 3 0 0\n")->exit_signal, 0);
  EXPECT_EQ(parse_proc_stat(head + middle + "0")->exit_signal, 0);
  EXPECT_EQ(parse_proc_stat(head + middle)->exit_signal, std::nullopt);
  EXPECT_EQ(parse_proc_stat("42 (bash) S 7\n")->exit_signal, std::nullopt);
  EXPECT_EQ(read_process(current_pid())->exit_signal, SIGCHLD);
}

// A copy made by fork that has not run a program yet shows its parent's name, command line and
// environment; only the kernel's flag tells it from the program it is about to become.
TEST(ProcessTable, ACopyBeforeItsExecIsToldApart) {
  HeldChild child;
  auto copy = read_process(static_cast<std::uint32_t>(child.pid()));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, own_comm());
  EXPECT_TRUE(copy->before_exec);
  EXPECT_FALSE(read_process(current_pid())->before_exec);
  const std::string head = "7 (yav) S 1 7 7 0 -1 ";
  EXPECT_TRUE(parse_proc_stat(head + "4194368 0 0\n")->before_exec);  // 0x400040
  EXPECT_FALSE(parse_proc_stat(head + "4194304 0 0\n")->before_exec);
  EXPECT_FALSE(parse_proc_stat("7 (yav) S 1 7\n")->before_exec);
}

TEST(ProcessTable, RealSourceSeesThisProcess) {
  RealProcessSource source;
  EXPECT_EQ(source.self_pid(), current_pid());
  auto self = source.lookup(source.self_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, own_comm());
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_FALSE(source.lookup(0));
}

// The kernel keeps 15 characters of a process's name, in their case.
TEST(ProcessTable, ThisProgramIsKnownByTheKernelsNameOfIt) {
  const std::string whole = self_executable().filename().string();
  ASSERT_GT(whole.size(), 15u);
  ProcessInfo info;
  info.name = whole.substr(0, 15);
  EXPECT_TRUE(is_this_program(info));
  info.name = whole;
  EXPECT_FALSE(is_this_program(info));
  info.name = "YAV" + whole.substr(3, 12);
  EXPECT_FALSE(is_this_program(info));
  EXPECT_TRUE(is_this_program(*read_process(current_pid())));
}

// A program file started as a child from `dir` by `path` (absolute or relative to `dir`),
// held until destroyed.
class StartedProgram {
 public:
  StartedProgram(const std::filesystem::path& path, const std::filesystem::path& dir) {
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(hold[0], STDIN_FILENO);
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::setenv("YAV_TEST_HOLD", "1", 1);
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(hold[0]);
    release_.reset(hold[1]);
  }
  ~StartedProgram() {
    release_.reset();
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  /// Its row once it runs its own program.
  std::optional<ProcessInfo> row() const {
    std::optional<ProcessInfo> info;
    wait_until(
        [&] {
          info = read_process(static_cast<std::uint32_t>(pid_));
          return info && !info->before_exec;
        },
        std::chrono::seconds(60));
    return info;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd release_;
};

// A process of this program is known by the name it was started by, and, when started under
// another name, by the file it runs: one of our name (also replaced or renamed away since),
// or our very file. A copy of this program under another name is a stranger. Only a process
// of our very file runs our file; of one that has ended it cannot be told.
TEST(ProcessTable, ThisProgramIsKnownByItsNameOrByTheFileItRuns) {
  namespace fs = std::filesystem;
  const fs::path own = self_executable();
  const std::string name = own.filename().string();
  testing::TempDir scratch;
  // A hard link must be made on our file's own file system.
  const fs::path beside = own.parent_path() / fmt::format("held-{}", current_pid());
  fs::create_directories(beside);
  struct Beside {
    fs::path dir;
    ~Beside() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } remove_beside{beside};
  auto copy_to = [&](const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(own, file, fs::copy_options::overwrite_existing);
    return file;
  };
  auto replace = [&](const fs::path& file) {
    copy_to(file.string() + ".new");
    fs::rename(file.string() + ".new", file);
  };
  auto rename_folder_away = [&](const fs::path& file) {
    fs::rename(file.parent_path(), file.parent_path().string() + ".old");
    copy_to(file);
  };
  auto link_to = [&](const fs::path& file, const fs::path& to) {
    fs::create_directories(file.parent_path());
    fs::create_symlink(to, file);
    return file;
  };
  std::error_code linked;
  fs::create_hard_link(own, beside / "yav-1.11.22", linked);
  ASSERT_FALSE(linked) << "no hard link beside " << own << ": " << linked.message();
  struct Case {
    std::string what;
    fs::path program;
    fs::path dir;
    std::function<void(const fs::path&)> after_start;
    bool ours;
    bool our_file;
  };
  const Case cases[] = {
      {"another copy of our name at another path", copy_to(scratch / "copy" / name), scratch.path(),
       nullptr, true, false},
      {"a relative path", fs::path(".") / name, copy_to(scratch / "relative" / name).parent_path(),
       nullptr, true, false},
      {"its file replaced by an update", copy_to(scratch / "replaced" / name), scratch.path(),
       replace, true, false},
      {"its folder renamed away by an update", copy_to(scratch / "renamed" / name), scratch.path(),
       rename_folder_away, true, false},
      {"started through a link", link_to(scratch / "link" / "yv", own), scratch.path(), nullptr,
       true, true},
      {"started as yav-1.11.22, our very file", beside / "yav-1.11.22", scratch.path(), nullptr,
       true, true},
      {"a copy of ours under another name", copy_to(scratch / "other" / "yav-1.11.22"),
       scratch.path(), nullptr, false, false},
      {"another program", "/bin/cat", scratch.path(), nullptr, false, false},
  };
  std::uint32_t ended = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartedProgram started(c.program, c.dir);
    auto row = started.row();
    ASSERT_TRUE(row);
    if (c.after_start) c.after_start(c.dir / c.program);
    EXPECT_EQ(is_this_program(*row), c.ours) << row->name;
    EXPECT_EQ(runs_our_file(row->pid), c.our_file);
    ended = row->pid;
  }
  EXPECT_EQ(runs_our_file(current_pid()), true);
  EXPECT_EQ(runs_our_file(ended), std::nullopt);
}

}  // namespace
}  // namespace yav::platform
