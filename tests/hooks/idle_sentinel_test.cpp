// The idle hook's sentinel keeps its creation: the cadence gate ages it from there.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base/perch_record.h"
#include "hooks/idle_hook.h"
#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "platform/file_io.h"
#include "platform/file_times.h"

namespace yav::hooks {
namespace {

namespace fs = std::filesystem;

// Which file `path` names: a file replaced by another has another id.
std::uint64_t file_id_of(const fs::path& path) {
  // Follows links, so the id is that of the file the path reaches; on failure the test is marked
  // failed and 0 is returned.
  auto status = platform::status_of(path, platform::Links::Follow);
  EXPECT_TRUE(status);
  return status ? status->file_id : 0;
}

// A live Self with a ready psyche under a fresh home; returns the sentinel's path.
fs::path live_self_with_ready_psyche(const test::TempHome& home) {
  // Lays out yavery/alpha with an info.json in the Live state and a ready marker in the nested
  // psyche directory, beside which the sentinel is written.
  const fs::path yavery = home.home() / "yavery";
  fs::create_directories(yavery / "alpha/nested/alpha-psyche");
  std::ofstream(yavery / "alpha/info.json") << base::write_info_json(
      base::InfoJson::make("alpha", "live", 1, "sess-1", base::PerchState::Live, std::nullopt, {}));
  std::ofstream(yavery / "alpha/nested/alpha-psyche/ready").flush();
  return yavery / "alpha/nested/alpha-psyche/.more-done";
}

TEST(IdleSentinel, AnotherIdleKeepsTheSameFileAndItsCreationTime) {
  test::TempHome home;
  test::EnvVar guard("YAV_ECHO_COMMUNE", std::nullopt);
  const fs::path sentinel = live_self_with_ready_psyche(home);

  // The first idle creates the sentinel.
  write_more_done_sentinel("alpha");
  ASSERT_TRUE(fs::exists(sentinel));
  const std::uint64_t id = file_id_of(sentinel);
  const auto first = platform::file_times(sentinel);
  ASSERT_TRUE(first);

  // A second idle neither replaces nor touches the file: its id, creation time and modification
  // time all match those of the first.
  write_more_done_sentinel("alpha");
  const auto again = platform::file_times(sentinel);
  ASSERT_TRUE(again);
  EXPECT_EQ(file_id_of(sentinel), id);
  EXPECT_EQ(again->birth, first->birth);
  EXPECT_EQ(again->modified, first->modified);
}

TEST(IdleSentinel, SomethingWrittenIntoItIsEmptiedInPlace) {
  test::TempHome home;
  test::EnvVar guard("YAV_ECHO_COMMUNE", std::nullopt);
  const fs::path sentinel = live_self_with_ready_psyche(home);
  write_more_done_sentinel("alpha");
  const std::uint64_t id = file_id_of(sentinel);
  const auto first = platform::file_times(sentinel);
  ASSERT_TRUE(first);

  // Appended bytes make the file non-empty. The next idle truncates it within the same file,
  // keeping its id and creation time.
  std::ofstream(sentinel, std::ios::app) << "junk";
  write_more_done_sentinel("alpha");
  EXPECT_EQ(fs::file_size(sentinel), 0u);
  EXPECT_EQ(file_id_of(sentinel), id);
  EXPECT_EQ(platform::file_times(sentinel)->birth, first->birth);
}

TEST(IdleSentinel, APlantedLinkIsNotWrittenThrough) {
  test::TempHome home;
  test::EnvVar guard("YAV_ECHO_COMMUNE", std::nullopt);
  const fs::path sentinel = live_self_with_ready_psyche(home);
  const fs::path outside = home.root() / "outside.txt";
  std::ofstream(outside) << "keep me";
  // The sentinel's path becomes a symbolic link to a file outside the perch; writing the sentinel
  // must leave that file's contents untouched.
  fs::create_symlink(outside, sentinel);
  write_more_done_sentinel("alpha");
  std::ifstream in(outside);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep me");
}

}  // namespace
}  // namespace yav::hooks
