// The Windows spawner, proven with this test program itself as the child: started with
// YAV_TEST_CHILD set, it does what that names before any test runs, and exits.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/process.h"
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

ChildSpec child(const wchar_t* mode, std::vector<std::string> args = {}) {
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

TEST(ChildWin, TheTimeLimitEndsTheChild) {
  auto spec = child(L"sleep");
  spec.timeout = 300ms;
  auto ran = run_captured(spec);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_TRUE(ran->timed_out);
  EXPECT_FALSE(ran->success());
}

TEST(ChildWin, AMissingProgramIsNotFound) {
  ChildSpec spec;
  spec.argv = {"no-such-program-of-yav"};
  auto ran = run_captured(spec);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, SpawnErrorKind::NotFound);
  spec.argv = {"C:\\no\\such\\folder\\program.exe"};
  ran = run_captured(spec);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, SpawnErrorKind::NotFound);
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
