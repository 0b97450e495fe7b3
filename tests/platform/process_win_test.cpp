#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "platform/process.h"
#include "platform/process_list.h"

namespace yav::platform {
namespace {

TEST(ProcessLiveness, PidsThatAreNotProcessesAreNeverAliveNorKilled) {
  const std::uint64_t refused[] = {0, std::uint64_t{INT_MAX} + 1, std::uint64_t{UINT32_MAX},
                                   UINT64_MAX};
  for (auto pid : refused) {
    SCOPED_TRACE(pid);
    EXPECT_FALSE(is_process_alive(pid));
    EXPECT_FALSE(terminate_process(pid));
  }
  EXPECT_TRUE(is_process_alive(current_pid()));
  EXPECT_FALSE(terminate_process(current_pid()));
  EXPECT_TRUE(is_process_alive(current_pid()));  // still here to tell
}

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

}  // namespace
}  // namespace yav::platform
