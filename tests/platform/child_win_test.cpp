// The Windows spawner, proven with this test program itself as the child: started with
// YAV_TEST_CHILD set, it does what that names before any test runs, and exits.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/process.h"
#include "platform/support/test_support.h"
#include "platform/system.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

void write_out(HANDLE to, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(to, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

ChildSpec child(const wchar_t* mode, std::vector<std::string> args = {});

ChildSpec sleeper_spec() {
  ChildSpec spec = child(L"sleep");
  spec.timeout.reset();
  return spec;
}

// Starts this program sleeping with plain CreateProcessW, inheriting all it can.
DWORD start_sleeper() {
  ::SetEnvironmentVariableW(L"YAV_TEST_CHILD", L"sleep");
  std::wstring line = L"\"" + self_executable().native() + L"\"";
  STARTUPINFOW info{};
  info.cb = sizeof info;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &info,
                        &started)) {
    return 0;
  }
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return started.dwProcessId;
}

// In a job that forbids breaking away, runs a child and writes to the file YAV_TEST_REPORT
// names whether the result says it ran inside that job.
void report_from_a_job() {
  wchar_t report[1024];
  const DWORD n = ::GetEnvironmentVariableW(L"YAV_TEST_REPORT", report, 1024);
  if (n == 0 || n >= 1024) return;
  std::string answer;
  const HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr || !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    answer = "no job";
  } else {
    auto ran = run_captured(child(L"lines"));
    answer = !ran                                               ? ran.error().message
             : ran->inside_host_job && ran->out == "one\ntwo\n" ? "inside"
                                                                : "outside";
  }
  const HANDLE file = ::CreateFileW(report, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  write_out(file, answer);
  ::CloseHandle(file);
}

// Makes the file YAV_TEST_READY names, if any: the child runs its own code, so its process
// block is whole and settled.
void say_ready() {
  wchar_t ready[MAX_PATH];
  const DWORD length = ::GetEnvironmentVariableW(L"YAV_TEST_READY", ready, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    ::CloseHandle(::CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  }
}

// The child's side. Its arguments are read by CommandLineToArgvW, the parser other
// programs use; each is printed in UTF-8 followed by a byte 0x1F.
struct ChildMode {
  ChildMode() {
    wchar_t mode[64];
    const DWORD n = ::GetEnvironmentVariableW(L"YAV_TEST_CHILD", mode, 64);
    if (n == 0 || n >= 64) return;
    const std::wstring what(mode, n);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (what == L"argv") {
      int count = 0;
      wchar_t** args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
      for (int i = 1; i < count; ++i) write_out(out, utf8(args[i]) + "\x1F");
    } else if (what == L"lines") {
      write_out(out, "one\ntwo\n");
      write_out(err, "three\n");
    } else if (what == L"flood") {
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 4; ++i) {
        write_out(out, block);
        write_out(err, block);
      }
    } else if (what == L"exit2") {
      ::ExitProcess(2);
    } else if (what == L"sleep") {
      say_ready();
      ::Sleep(600'000);
    } else if (what == L"exit259") {
      ::ExitProcess(259);
    } else if (what == L"stdin") {
      const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      write_out(out, in == INVALID_HANDLE_VALUE || in == nullptr ? "none" : "some");
    } else if (what == L"tree" || what == L"tree-and-sleep") {
      // A grandchild that inherits every inheritable handle, our output pipe's end with them.
      const DWORD pid = start_sleeper();
      write_out(out, std::to_string(pid) + "\n");
      if (what == L"tree-and-sleep") ::Sleep(600'000);
    } else if (what == L"detach") {
      auto pid = spawn_detached(sleeper_spec());
      write_out(out, pid ? std::to_string(*pid) + "\n" : pid.error().message);
    } else if (what == L"in-job") {
      report_from_a_job();
    } else if (what == L"env") {
      // Every entry of the block named YAV_TEST_VALUE in any case, as it is spelled there.
      wchar_t* block = ::GetEnvironmentStringsW();
      for (const wchar_t* at = block; at != nullptr && *at != L'\0'; at += wcslen(at) + 1) {
        const std::wstring entry(at);
        if (entry.size() > 14 && entry[14] == L'=' &&
            ::CompareStringOrdinal(at, 14, L"YAV_TEST_VALUE", 14, TRUE) == CSTR_EQUAL) {
          write_out(out, utf8(entry) + "\n");
        }
      }
      ::FreeEnvironmentStringsW(block);
    } else if (what == L"blank-words") {
      // Its command line's text is blanked, its length kept, as a reader can find the block
      // of a process still starting; then it says so by a file and idles.
      const UNICODE_STRING& line =
          NtCurrentTeb()->ProcessEnvironmentBlock->ProcessParameters->CommandLine;
      ::SecureZeroMemory(line.Buffer, line.Length);
      say_ready();
      ::Sleep(600'000);
    } else if (what == L"echo") {
      char buffer[4096];
      DWORD got = 0;
      HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
      while (::ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        write_out(out, std::string(buffer, got));
      }
    }
    ::ExitProcess(0);
  }
};
const ChildMode child_mode;

ChildSpec child(const wchar_t* mode, std::vector<std::string> args) {
  ChildSpec spec;
  spec.argv.push_back(self_executable().string());
  for (auto& arg : args) spec.argv.push_back(std::move(arg));
  spec.env.emplace_back("YAV_TEST_CHILD", utf8(mode));
  spec.timeout = 120s;
  return spec;
}

TEST(ChildWin, EveryArgumentReachesTheChildExactly) {
  const std::vector<std::string> args = {
      "plain",
      "with space",
      "",
      "quote\"inside",
      "\"quoted\"",
      "trailing\\",
      "trailing two\\\\",
      "C:\\Program Files\\x\\",
      "back\\\\\"slash quote",
      "tab\there",
      "\xC3\xBCn\xC3\xAF c\xC3\xB6"
      "d\xC3\xA9 \xE2\x98\x83",
      "\\\\server\\share\\",
      "*?<>|&^%PATH%",
  };
  auto ran = run_captured(child(L"argv", args));
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_EQ(ran->exit_code, 0) << ran->err;
  std::vector<std::string> seen;
  for (std::size_t start = 0; start < ran->out.size();) {
    const auto end = ran->out.find('\x1F', start);
    ASSERT_NE(end, std::string::npos);
    seen.push_back(ran->out.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(seen, args);
}

TEST(ChildWin, EnvironmentChangesMatchNamesInAnyCaseAndRefuseABadName) {
  ChildSpec spec = child(L"env");
  spec.env.emplace_back("YAV_TEST_VALUE", "first");
  spec.env.emplace_back("yav_test_value", "second");
  auto ran = run_captured(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->out, "yav_test_value=second\n");

  for (const std::string& bad : {std::string(), std::string("A=B"), std::string("A\0B", 3)}) {
    ChildSpec refused = child(L"env");
    refused.env.emplace_back(bad, "x");
    auto error = run_captured(refused);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().kind, SpawnErrorKind::Failed);
    EXPECT_NE(error.error().message.find("invalid environment variable name"), std::string::npos);
  }
}

TEST(ChildWin, OutputsComeWholeAndUntranslatedWithTheExitCode) {
  auto lines = run_captured(child(L"lines"));
  ASSERT_TRUE(lines) << lines.error().message;
  EXPECT_EQ(lines->out, "one\ntwo\n");  // never "\r\n"
  EXPECT_EQ(lines->err, "three\n");
  EXPECT_TRUE(lines->success());

  auto flood = run_captured(child(L"flood"));
  ASSERT_TRUE(flood) << flood.error().message;
  EXPECT_EQ(flood->out.size(), std::size_t{4} << 20);
  EXPECT_EQ(flood->err.size(), std::size_t{4} << 20);

  auto capped_spec = child(L"flood");
  capped_spec.output_limit = 1000;
  auto capped = run_captured(capped_spec);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->out.size(), 1000u);
  EXPECT_TRUE(capped->out_capped);

  auto two = run_captured(child(L"exit2"));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->exit_code, 2);
  EXPECT_FALSE(two->success());

  auto echo_spec = child(L"echo");
  echo_spec.stdin_data = std::string("in\nput\r\n") + std::string(1 << 20, 'y');
  auto echo = run_captured(echo_spec);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->out == *echo_spec.stdin_data);
}

TEST(ChildWin, TheChildHasNoStandardInputAndStillActiveIsNoExitCode) {
  auto none = run_captured(child(L"stdin"));
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->out, "none");

  auto still_active = run_captured(child(L"exit259"));
  ASSERT_TRUE(still_active);
  EXPECT_EQ(still_active->exit_code, -1);
}

std::uint32_t pid_in(const std::string& out) {
  return out.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(out));
}

// The grandchild inherits the child's end of the output pipe and sleeps on: the capture
// still ends when the child exits, and the grandchild ends with the run.
TEST(ChildWin, TheCaptureEndsWhenTheChildExitsThoughItsChildHoldsTheOutput) {
  ChildSpec spec = child(L"tree");
  spec.timeout.reset();
  auto ran = run_captured(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_FALSE(ran->timed_out);
  const std::uint32_t grandchild = pid_in(ran->out);
  ASSERT_NE(grandchild, 0u) << ran->out;
  for (int i = 0; i < 6000 && is_process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_process_alive(grandchild));
}

TEST(ChildWin, TheTimeLimitEndsTheWholeTreeWithExitCodeOne) {
  auto spec = child(L"tree-and-sleep");
  // Long enough for the child to have started its own on a busy machine.
  spec.timeout = 15s;
  auto ran = run_captured(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_FALSE(ran->success());
  const std::uint32_t grandchild = pid_in(ran->out);
  ASSERT_NE(grandchild, 0u) << ran->out;
  for (int i = 0; i < 6000 && is_process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_process_alive(grandchild));
}

// A detached start breaks away from the tree of the captured child that made it, so it
// outlives that child and the end of its run.
TEST(ChildWin, ADetachedStartOutlivesTheChildThatMadeIt) {
  auto ran = run_captured(child(L"detach"));
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);
  const std::uint32_t detached = pid_in(ran->out);
  ASSERT_NE(detached, 0u) << ran->out;
  // A process ended with the run's job would be gone by now, or within a moment.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(is_process_alive(detached));
  EXPECT_TRUE(terminate_process(detached));
}

// A host job that forbids breaking away: the child is started inside it all the same, and
// the result says so.
TEST(ChildWin, AHostJobThatForbidsBreakingAwayIsToldOf) {
  testing::TempDir dir;
  const auto report = dir / "report";
  auto spec = child(L"in-job");
  spec.timeout.reset();
  spec.env.emplace_back("YAV_TEST_REPORT", utf8(report.native()));
  auto pid = spawn_detached(spec);
  ASSERT_TRUE(pid) << pid.error().message;
  ASSERT_TRUE(
      testing::wait_until([&] { return testing::read_file(report).value_or("") != ""; }, 60s));
  const auto answer = testing::read_file(report).value_or("");
  if (answer == "no job") GTEST_SKIP() << "this system puts no process in a job of its own";
  EXPECT_EQ(answer, "inside");
}

TEST(ChildWin, ProgramsThatCannotStartSayCreateProcessWFailed) {
  testing::TempDir dir;
  std::ofstream(dir / "not-a-program.exe") << "text, not a program";
  struct Case {
    std::string program;
    SpawnErrorKind kind;
  };
  const Case cases[] = {
      {"no-such-program-of-yav", SpawnErrorKind::NotFound},
      {"C:\\no\\such\\folder\\program.exe", SpawnErrorKind::NotFound},
      {utf8((dir / "not-a-program.exe").native()), SpawnErrorKind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ChildSpec spec;
    spec.argv = {c.program};
    auto ran = run_captured(spec);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, c.kind);
    EXPECT_EQ(ran.error().message, "CreateProcessW failed");
    auto detached = spawn_detached(spec);
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().message, "CreateProcessW failed");
  }
}

// A command that npm installed is a script (claude.cmd), which is never run: the error
// keeps CreateProcessW's words and names the script and the program to install instead.
TEST(ChildWin, AScriptInPlaceOfTheProgramIsNamedInTheError) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "npm");
  std::ofstream(dir / "npm" / "claude.cmd", std::ios::binary) << "@echo off\r\n";
  ChildSpec spec;
  spec.argv = {"claude", "--version"};
  spec.env = {{"PATH", utf8((dir / "empty").native()) + ";" + utf8((dir / "npm").native())}};
  const std::string expected = "CreateProcessW failed; only claude.cmd was found (" +
                               utf8((dir / "npm" / "claude.cmd").native()) +
                               "), a script, which is never run: install the native claude.exe";
  auto ran = run_captured(spec);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, SpawnErrorKind::NotFound);
  EXPECT_EQ(ran.error().message, expected);
  spec.argv = {utf8((dir / "npm" / "claude").native())};
  auto by_path = spawn_detached(spec);
  ASSERT_FALSE(by_path);
  EXPECT_EQ(by_path.error().message, expected);
}

// A handle of ours that any child could inherit (an inheritable pipe's write end) stays
// ours alone: once we close it, its reader sees the end at once, while the child still runs.
TEST(ChildWin, NoHandleOfOursLeaksIntoAChild) {
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(::CreatePipe(&read, &write, &inherit, 0));
    std::uint32_t pid = 0;
    std::thread runner;
    if (detached) {
      auto started = spawn_detached(child(L"sleep"));
      ASSERT_TRUE(started) << started.error().message;
      pid = *started;
    } else {
      auto spec = child(L"sleep");
      spec.timeout = 3s;
      runner = std::thread([spec] { (void)run_captured(spec); });
      std::this_thread::sleep_for(1s);  // long enough for the child to have started
    }
    ::CloseHandle(write);
    DWORD available = 0;
    const bool still_written = ::PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr);
    const DWORD error = ::GetLastError();
    if (pid != 0) terminate_process(pid);
    if (runner.joinable()) runner.join();
    ::CloseHandle(read);
    EXPECT_FALSE(still_written);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  }
}

TEST(ChildWin, ADetachedChildRunsOnAndCanBeEnded) {
  auto spec = child(L"sleep");
  auto pid = spawn_detached(spec);
  ASSERT_TRUE(pid) << pid.error().message;
  EXPECT_TRUE(is_process_alive(*pid));
  EXPECT_TRUE(terminate_process(*pid));
  // An ended process may still be opened for a moment: wait for it to be gone.
  for (int i = 0; i < 1000 && is_process_alive(*pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(is_process_alive(*pid));
}

}  // namespace
}  // namespace yav::platform
