#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace yav::platform {
namespace {

TEST(ProcessTable, RealSourceAndListSeeThisProcess) {
  RealProcessSource source;
  EXPECT_EQ(source.self_pid(), current_pid());
  auto self = source.lookup(source.self_pid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pid, current_pid());
  EXPECT_EQ(self->name, "yav_platform_tests.exe");
  EXPECT_NE(self->parent_pid, current_pid());
  EXPECT_FALSE(source.lookup(0));
  auto pids = list_process_ids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), current_pid()), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), 0u), pids.end());
}

// Windows compares environment names without regard to case; the first entry wins.
TEST(ProcessEnvironment, NamesMatchInAnyCase) {
  const std::vector<std::string> environment = {"Path=C:\\bin", "QVL_HOME=C:\\q=x", "qvl_home=no",
                                                "EMPTY="};
  EXPECT_EQ(environment_value(environment, "PATH"), "C:\\bin");
  EXPECT_EQ(environment_value(environment, "qvl_Home"), "C:\\q=x");
  EXPECT_EQ(environment_value(environment, "EMPTY"), "");
  EXPECT_EQ(environment_value(environment, "PAT"), std::nullopt);
  EXPECT_EQ(environment_value(environment, "Path=C"), std::nullopt);
}

// This test program, started by hand with the command line, environment block and folder
// given, idles (YAV_TEST_CHILD=sleep, the child mode of the spawner's tests) until ended; its
// handle tells how it ended.
class Sleeper {
 public:
  Sleeper(const std::wstring& command_line, std::vector<std::wstring> environment,
          const std::filesystem::path& dir,
          const std::filesystem::path& program = self_executable(),
          const std::wstring& mode = L"sleep") {
    environment.push_back(L"YAV_TEST_CHILD=" + mode);
    // A sleeper says by a file once it runs its own code. Until then its block may still be
    // built or moved (under wine a process that starts builds its own and frees the first),
    // and a read of it may fail or find it incomplete however often it succeeded before.
    static int sleepers = 0;
    const std::filesystem::path ready =
        std::filesystem::temp_directory_path() /
        (L"yav-sleeper-" + std::to_wstring(current_pid()) + L"-" + std::to_wstring(++sleepers));
    if (mode == L"sleep") environment.push_back(L"YAV_TEST_READY=" + ready.wstring());
    std::wstring block;
    for (const auto& entry : environment) block += entry + L'\0';
    block += L'\0';
    std::wstring line = command_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    const std::wstring folder = dir.wstring();
    if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                          CREATE_UNICODE_ENVIRONMENT, block.data(), folder.c_str(), &startup,
                          &started)) {
      ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
      return;
    }
    ::CloseHandle(started.hThread);
    process_ = started.hProcess;
    pid_ = started.dwProcessId;
    for (int i = 0; mode == L"sleep" && i < 60'000 && !std::filesystem::exists(ready); ++i) {
      ::Sleep(1);
    }
    if (mode == L"sleep" && !std::filesystem::exists(ready)) {
      ADD_FAILURE() << "the sleeper never said that it runs";
    }
    std::error_code ec;
    std::filesystem::remove(ready, ec);
  }
  ~Sleeper() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 9);
    ::CloseHandle(process_);
  }
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  std::uint32_t pid() const { return pid_; }
  /// Its exit code once it has ended (waiting generously); none while it runs.
  std::optional<DWORD> exit_code() const {
    if (::WaitForSingleObject(process_, 60'000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  std::uint32_t pid_ = 0;
};

// Both ways of stopping a process end it at once with exit code 1; a process that is gone
// counts as stopped.
TEST(ProcessTermination, EndsAProcessWithExitCodeOneAndCountsAGoneOneAsDone) {
  for (bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "ask_process_to_end" : "terminate_process");
    Sleeper sleeper(L"sleeper", {}, std::filesystem::current_path());
    ASSERT_NE(sleeper.pid(), 0u);
    EXPECT_TRUE(is_process_alive(sleeper.pid()));
    EXPECT_TRUE(ask ? ask_process_to_end(sleeper.pid()) : terminate_process(sleeper.pid()));
    EXPECT_EQ(sleeper.exit_code(), DWORD{1});
    EXPECT_FALSE(is_process_alive(sleeper.pid()));
    EXPECT_TRUE(terminate_process(sleeper.pid()));
  }
}

// Another process's words, environment and folder come from its process block, its words
// split as the C runtime splits them.
TEST(ProcessBlock, WordsEnvironmentAndFolderOfAnotherProcess) {
  auto made = make_temp_directory("yav-process-");
  ASSERT_TRUE(made);
  const std::filesystem::path dir = *made / path_from_utf8("f\xc3\xb6lder with blanks");
  std::filesystem::create_directories(dir);
  struct Case {
    std::wstring line;
    std::vector<std::string> words;
  } cases[] = {
      {L"prog a \"b c\"  d", {"prog", "a", "b c", "d"}},
      {L"\"C:\\pro g\\x.exe\" \"\" tail", {"C:\\pro g\\x.exe", "", "tail"}},
      {L"prog \"x\\\"y\" \"trail\\\\\" back\\slash", {"prog", "x\"y", "trail\\", "back\\slash"}},
      {L"prog a\\\\\"b c\" \"q\"\"q\"", {"prog", "a\\b c", "q\"q"}},
      {L"prog \u00fc\u20ac \U0001F600", {"prog", "\xc3\xbc\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
  };
  for (const auto& c : cases) {
    Sleeper sleeper(c.line, {L"YAV_PROBE=w\u00e4rme=warm", L"Other=1"}, dir);
    ASSERT_NE(sleeper.pid(), 0u);
    EXPECT_EQ(read_command_line(sleeper.pid()), c.words);
    auto environment = read_environment(sleeper.pid());
    ASSERT_TRUE(environment);
    EXPECT_EQ(environment_value(*environment, "YAV_PROBE"), "w\xc3\xa4rme=warm");
    EXPECT_EQ(environment_value(*environment, "OTHER"), "1");
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::equivalent(working_dir_of(sleeper.pid()), dir, ec))
        << utf8_of(working_dir_of(sleeper.pid()));
  }
  const std::uint32_t gone = [&] {
    Sleeper sleeper(L"prog", {}, dir);
    terminate_process(sleeper.pid());
    sleeper.exit_code();
    return sleeper.pid();
  }();
  EXPECT_EQ(read_command_line(gone), std::nullopt);
  EXPECT_EQ(read_environment(gone), std::nullopt);
  std::error_code ec;
  std::filesystem::remove_all(*made, ec);
}

// A process whose command line has its length in place but not yet its text, as a reader
// can find a process that is still starting: its words cannot be told, and are never read as
// the NULs they are so far.
TEST(ProcessBlock, WordsNotYetInPlaceAreNotRead) {
  auto made = make_temp_directory("yav-process-");
  ASSERT_TRUE(made);
  const std::filesystem::path ready = *made / "ready";
  Sleeper blank(L"prog \"x\\\"y\" \"trail\\\\\" back\\slash",
                {L"YAV_TEST_READY=" + ready.wstring()}, *made, self_executable(), L"blank-words");
  ASSERT_NE(blank.pid(), 0u);
  for (int i = 0; i < 60'000 && !std::filesystem::exists(ready); ++i) ::Sleep(1);
  ASSERT_TRUE(std::filesystem::exists(ready));
  EXPECT_TRUE(is_process_alive(blank.pid()));
  EXPECT_EQ(read_command_line(blank.pid()), std::nullopt);
  // The rest of its block is read as before.
  auto environment = read_environment(blank.pid());
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment_value(*environment, "YAV_TEST_CHILD"), "blank-words");
  std::error_code ec;
  std::filesystem::remove_all(*made, ec);
}

// Processes of this user are ours, by the user of their token; pid 0 cannot be told.
TEST(ProcessUser, ThisUsersProcessesAreOurs) {
  EXPECT_EQ(process_user(current_pid()), ProcessUser::Ours);
  Sleeper sleeper(L"prog", {}, std::filesystem::current_path());
  ASSERT_NE(sleeper.pid(), 0u);
  EXPECT_EQ(process_user(sleeper.pid()), ProcessUser::Ours);
  EXPECT_EQ(process_user(0), ProcessUser::Unknown);
}

// This program is known by its executable file's name in any case, never by the 15
// characters Linux keeps of it.
TEST(ProcessTable, ThisProgramIsKnownByItsWholeFileNameInAnyCase) {
  ProcessInfo info;
  info.name = "YAV_Platform_Tests.EXE";
  EXPECT_TRUE(is_this_program(info));
  info.name = "yav_platform_te";
  EXPECT_FALSE(is_this_program(info));
  info.name = "yav_platform_tests.exe.bak";
  EXPECT_FALSE(is_this_program(info));
  EXPECT_TRUE(is_this_program(*read_process(current_pid())));
}

// A process started under another name is ours by the file it runs: a file of our name, or
// our very file (a hard link of another name). A copy under another name is a stranger. Only
// a process of our very file runs our file; of one that cannot be looked into (pid 0) it
// cannot be told.
TEST(ProcessTable, ThisProgramIsKnownByItsNameOrByTheFileItRuns) {
  namespace fs = std::filesystem;
  auto made = make_temp_directory("yav-program-");
  ASSERT_TRUE(made);
  const fs::path own = self_executable();
  // A hard link must be made on our file's own volume.
  const fs::path beside = own.parent_path() / ("held-" + std::to_string(current_pid()));
  fs::create_directories(beside);
  const bool linked =
      ::CreateHardLinkW((beside / L"yv.exe").c_str(), own.c_str(), nullptr) != FALSE;
  fs::create_directories(*made / L"copy");
  fs::copy_file(own, *made / L"copy" / own.filename());
  fs::copy_file(own, *made / L"yav-1.11.22.exe");
  struct Case {
    const char* what;
    fs::path program;
    bool ours;
    bool our_file;
  };
  const Case cases[] = {
      {"another copy of our name at another path", *made / L"copy" / own.filename(), true, false},
      {"a copy of ours under another name", *made / L"yav-1.11.22.exe", false, false},
      {"started through a hard link", beside / L"yv.exe", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!linked && c.program.filename() == L"yv.exe") {
      ADD_FAILURE() << "no hard link beside " << utf8_of(own) << ": " << ::GetLastError();
      continue;
    }
    Sleeper sleeper(L"prog", {}, *made, c.program);
    ASSERT_NE(sleeper.pid(), 0u);
    auto row = read_process(sleeper.pid());
    ASSERT_TRUE(row);
    EXPECT_EQ(is_this_program(*row), c.ours) << row->name;
    EXPECT_EQ(runs_our_file(sleeper.pid()), c.our_file);
    terminate_process(sleeper.pid());
    sleeper.exit_code();
  }
  EXPECT_EQ(runs_our_file(current_pid()), true);
  EXPECT_EQ(runs_our_file(0), std::nullopt);
  std::error_code ec;
  fs::remove_all(*made, ec);
  fs::remove_all(beside, ec);
}

}  // namespace
}  // namespace yav::platform
