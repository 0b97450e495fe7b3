// A directory's lock on Windows, contended by another process: this test program itself,
// started with YAV_TEST_LOCK_CHILD naming the directory, tries the lock once and exits 0
// when granted, 3 when another holds it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/child.h"
#include "platform/path_lock.h"
#include "platform/support/test_support.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::wstring> env_of(const wchar_t* name) {
  wchar_t value[1024];
  const DWORD n = ::GetEnvironmentVariableW(name, value, 1024);
  if (n == 0 || n >= 1024) return std::nullopt;
  return std::wstring(value, n);
}

struct LockChild {
  LockChild() {
    auto dir = env_of(L"YAV_TEST_LOCK_CHILD");
    if (!dir) return;
    // No folder named: a version that locks in the temporary folder alone.
    if (auto folder = env_of(L"YAV_TEST_LOCK_FOLDER")) {
      set_directory_lock_folder([folder = *folder] { return fs::path(folder); });
    }
    auto held = lock_path(fs::path(*dir), LockTarget::Directory, 0ms);
    ::ExitProcess(held ? 0 : held.error() == ETIMEDOUT ? 3 : 4);
  }
};
const LockChild lock_child;

// Sets the variables for this process and puts them back at the end of the test.
class ScopedEnv {
 public:
  void set(const wchar_t* name, const fs::path& value) {
    saved_.emplace_back(name, env_of(name));
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      ::SetEnvironmentVariableW(it->first.c_str(), it->second ? it->second->c_str() : nullptr);
    }
  }

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// Tries the lock of `dir` in another process whose temporary folder is `temp`; `folder` is
// the lock folder it is given (none: it behaves as an older version). Its exit code.
int other_process_tries(const fs::path& dir, const fs::path& temp,
                        const std::optional<fs::path>& folder) {
  ChildSpec spec;
  spec.argv = {utf8_of(self_executable())};
  spec.env = {{"YAV_TEST_LOCK_CHILD", utf8_of(dir)},
              {"TMP", utf8_of(temp)},
              {"TEMP", utf8_of(temp)},
              {"YAV_TEST_LOCK_FOLDER", folder ? std::optional(utf8_of(*folder)) : std::nullopt}};
  spec.timeout = 120s;
  auto ran = run_captured(spec);
  EXPECT_TRUE(ran) << ran.error().message;
  return ran ? ran->exit_code : -1;
}

// Processes of one user whose temporary folders differ (a shell or a tool that sets its own
// TMP) meet at one lock, kept in the folder the program names; while versions that lock in
// the temporary folder alone may still run, the lock there is taken too.
TEST(PathLockWin, ProcessesWithDifferentTemporaryFoldersShareADirectorysLock) {
  testing::TempDir dir;
  const fs::path ours = dir / "tmp-ours";
  const fs::path theirs = dir / "tmp-theirs";
  const fs::path locks = dir / "home" / "locks";
  const fs::path guarded = dir / "project";
  for (const auto& made : {ours, theirs, dir / "home", guarded}) fs::create_directories(made);
  ScopedEnv env;
  env.set(L"TMP", ours);
  env.set(L"TEMP", ours);
  set_directory_lock_folder([&] { return locks; });

  {
    auto held = lock_path(guarded, LockTarget::Directory, 0ms);
    ASSERT_TRUE(held) << "errno " << held.error();
    EXPECT_TRUE(fs::is_directory(locks));
    EXPECT_EQ(other_process_tries(guarded, theirs, locks), 3);
    // An older version with the same temporary folder is kept out too.
    EXPECT_EQ(other_process_tries(guarded, ours, std::nullopt), 3);
    // Another directory is not held.
    EXPECT_EQ(other_process_tries(dir / "home", theirs, locks), 0);
  }
  EXPECT_EQ(other_process_tries(guarded, theirs, locks), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(guarded), {}), 0);
  set_directory_lock_folder(nullptr);
}

}  // namespace
}  // namespace yav::platform
