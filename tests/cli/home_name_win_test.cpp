// A home directory whose name ends with a blank (or a dot) on Windows, which drops that end
// from the names it creates: refused with what is wrong with it, not a missing file later.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/support/scratch.h"
#include "platform/child.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;

TEST(HomeNameWin, AHomeNameEndingWithABlankOrADotIsRefusedSayingSo) {
  yav::testing::ScratchDir scratch;
  for (const char* name : {"home ", "home."}) {
    SCOPED_TRACE(name);
    const std::string home = yav::platform::utf8_of(scratch.path()) + "\\" + name;
    yav::platform::ChildSpec spec;
    spec.argv = {YAV_BINARY, "list"};
    spec.env = {{"QVL_HOME", home}};
    spec.timeout = std::chrono::seconds(60);
    auto ran = yav::platform::run_captured(spec);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 1);
    EXPECT_EQ(ran->out, "");
    const std::string last = std::string(name).back() == ' ' ? "blank" : "dot";
    EXPECT_EQ(ran->err, "The home directory " + home + " cannot be used: the name \"" + name +
                            "\" ends with a " + last +
                            ", which Windows drops from the names it creates, so the folder made "
                            "would be another; remove it\n");
    EXPECT_FALSE(fs::exists(scratch.path() / "home"));
  }
}

}  // namespace
