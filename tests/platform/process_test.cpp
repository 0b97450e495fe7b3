// Liveness and ending of processes, the same on every system.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "platform/process.h"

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

}  // namespace
}  // namespace yav::platform
