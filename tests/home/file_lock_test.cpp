#include "home/file_lock.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/perch_tree.h"

namespace yav::home {
namespace {

namespace fs = std::filesystem;

class RecordLockTest : public yav::testing::HomeTest {
 protected:
  fs::path counter() const { return work() / "counter"; }
};

// A second taker (another handle, as another process has) waits its bounded time while the
// lock is held, and takes it at once when it is released.
TEST_F(RecordLockTest, ASecondTakerWaitsABoundedTimeAndGetsItOnceReleased) {
  std::optional<RecordLock> held;
  {
    auto lock = lock_record(counter());
    ASSERT_TRUE(lock.has_value());
    held.emplace(std::move(*lock));
  }
  EXPECT_EQ(record_lock_path(counter()).filename(), "counter.lock");
  auto second = lock_record(counter(), std::chrono::milliseconds(50));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, std::errc::timed_out);

  held.reset();
  EXPECT_TRUE(lock_record(counter(), std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(lock_record(work() / "missing-dir" / "record").has_value());
}

}  // namespace
}  // namespace yav::home
