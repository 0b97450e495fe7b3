// The version prompt where no file may grow: a process with a file size limit of zero.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "hooks/version_changelog.h"

namespace yav::hooks {
namespace {

TEST(VersionPrompt, AFailedSentinelWriteNeverHoldsTheStop) {
  test::TempHome home;
  test::EnvVar no_override("QVL_OVERRIDE_PKG_VERSION", std::nullopt);
  test::EnvVar plugin_root("CLAUDE_PLUGIN_ROOT", (home.root() / "plugin").string());
  ASSERT_TRUE(write_sentinel("1.11.21"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // No file may grow by a byte: the sentinel's replacement cannot be written.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, 0};
    setrlimit(RLIMIT_FSIZE, &none);
    _exit(version_prompt("1.11.22") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_sentinel(), "1.11.21");
}

}  // namespace
}  // namespace yav::hooks
