// The owner check against a process of another user (POSIX: switching users).
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "home/own_process.h"
#include "platform/process.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

using namespace std::chrono_literals;
using testing::HelperProcess;
using OwnerCheckPosix = testing::HomeTest;

constexpr int kCannotBecomeNobody = 77;

// Becomes user 65534 (real, effective and saved) and idles until ended.
const testing::HelperRegistration kIdleAsNobody("idle-as-nobody", [](const testing::HelperArgs&) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
      ::setresuid(65534, 65534, 65534) != 0) {
    return kCannotBecomeNobody;
  }
  for (;;) std::this_thread::sleep_for(1h);
  return 0;
});

// Another account's process of this program, started as alice's listener and serving this
// home by its environment, is another process's row: it is not our user. Only root can make
// one here.
TEST_F(OwnerCheckPosix, AnotherUsersProcessIsNeverTheListener) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "making another user's process needs root; running as " << ::geteuid();
  }
  std::filesystem::create_directories(yavery());
  HelperProcess other("idle-as-nobody", {}, {"ring", "bob", "alice"});
  const std::uint32_t pid = other.pid();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return platform::process_user(pid) == platform::ProcessUser::Other ||
               other.try_wait().has_value();
      },
      60s));
  if (other.try_wait() == kCannotBecomeNobody) GTEST_SKIP() << "user 65534 cannot be had here";
  // All else would make it alice's listener: root reads its words and environment.
  EXPECT_EQ(platform::read_command_line(pid)->at(1), "ring");
  EXPECT_TRUE(platform::read_raw_environment(pid).has_value());
  EXPECT_EQ(home::registry_ownership(pid, home::OwnRole::Listener, "alice", yavery()),
            home::Ownership::Other);
  EXPECT_EQ(home::process_ownership(pid, home::OwnRole::Listener, "alice"), home::Ownership::Other);
}

}  // namespace
}  // namespace yav::transport
