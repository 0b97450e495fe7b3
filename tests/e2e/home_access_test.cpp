// Where the home really is: a home reached through a link carries messages as any other.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/messages.h"
#include "e2e/support/spool_rows.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

using Env = std::map<std::string, std::optional<std::string>>;

/// The whole road in a home whose perches live under `yavery`, which the home's own
/// `yavery` reaches through a link: a live delivery, a message kept in the spool while the
/// listener is gone and printed by the next one, and the list of perches.
void expect_the_road_works(const Sandbox& box, const Env& env, const fs::path& yavery) {
  auto alice = listen(box, {"poll", "alice", "listen", "--live"}, env);
  auto live = run_yav(box, {"send", "alice", "bob"}, "live one", env);
  EXPECT_EQ(live.out, "DELIVERED:alice\n") << live.err;
  EXPECT_TRUE(alice->wait_out_line([](const std::string& l) {
    return l == msg_line("bob", "live one");
  })) << alice->err();
  EXPECT_EQ(run_yav(box, {"list"}, "", env).out, "LIVE:alice\n");
  EXPECT_EQ(run_yav(box, {"stop", "alice"}, "", env).out, "STOPPED:alice\n");
  EXPECT_EQ(alice->wait_exit(), 0);

  auto kept = run_yav(box, {"send", "alice", "bob"}, "kept one", env);
  EXPECT_THAT(kept.out, StartsWith("SPOOLED:alice")) << kept.err;
  ASSERT_EQ(spool_rows(yavery / "alice").size(), 1u);
  auto again = listen(box, {"poll", "alice", "listen", "--live"}, env);
  EXPECT_TRUE(again->wait_out_line([](const std::string& l) {
    return l == msg_line("bob", "kept one");
  })) << again->err();
  EXPECT_EQ(run_yav(box, {"stop", "alice"}, "", env).out, "STOPPED:alice\n");
  EXPECT_EQ(again->wait_exit(), 0);
}

// As where /home or ~/.local is a link: QVL_HOME names the home through one.
TEST(HomeAccess, AHomeReachedThroughALinkCarriesMessages) {
  Sandbox box;
  fs::create_directories(box.root() / "real");
  fs::create_directory_symlink(box.root() / "real", box.root() / "link");
  expect_the_road_works(box, {{"QVL_HOME", (box.root() / "link" / "q").string()}},
                        box.root() / "real" / "q" / "yavery");
}

// The user keeps the perches elsewhere: `yavery` is a link, followed on purpose.
TEST(HomeAccess, AYaveryKeptElsewhereCarriesMessages) {
  Sandbox box;
  fs::create_directories(box.root() / "kept");
  fs::create_directory_symlink(box.root() / "kept", box.home() / "yavery");
  expect_the_road_works(box, {}, box.root() / "kept");
}

}  // namespace
}  // namespace yav::e2e
