#include "base/shell_command.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace yav::base {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* exe;
  const char* command;
};

// The listener command as the model receives it: the form of `$YAV`, quoted only where the
// shell would read the path otherwise.
TEST(ShellCommand, TheProgramInTheFormOfYavQuotedWhereItMustBe) {
  constexpr Case kEverywhere[] = {
      {"/opt/yav-1.2/yav", "/opt/yav-1.2/yav poll bob listen --live"},
      {"/home/John Smith/yav", "'/home/John Smith/yav' poll bob listen --live"},
      {"/home/o'brien/yav", "'/home/o'\\''brien/yav' poll bob listen --live"},
      {"/tmp/$HOME/*/yav", "'/tmp/$HOME/*/yav' poll bob listen --live"},
      {"/tmp/a=b/yav", "'/tmp/a=b/yav' poll bob listen --live"},
  };
  // Where `\` is a separator too, the path has forward slashes (and no long-path prefix);
  // elsewhere a backslash is part of a name, kept and quoted.
  constexpr Case kWindows[] = {
      {R"(C:\Users\me\yav.exe)", "C:/Users/me/yav.exe poll bob listen --live"},
      {R"(C:\Users\John Smith\.claude\yav.exe)",
       "'C:/Users/John Smith/.claude/yav.exe' poll bob listen --live"},
      {R"(\\?\C:\long\yav.exe)", "C:/long/yav.exe poll bob listen --live"},
  };
  constexpr Case kPosix[] = {
      {R"(/tmp/a\b/yav)", R"('/tmp/a\b/yav' poll bob listen --live)"},
  };
  for (const auto& c : kEverywhere) {
    EXPECT_EQ(shell_command(fs::path(c.exe), {"poll", "bob", "listen", "--live"}), c.command);
  }
  if constexpr (fs::path::preferred_separator == '\\') {
    for (const auto& c : kWindows) {
      EXPECT_EQ(shell_command(fs::path(c.exe), {"poll", "bob", "listen", "--live"}), c.command);
    }
  } else {
    for (const auto& c : kPosix) {
      EXPECT_EQ(shell_command(fs::path(c.exe), {"poll", "bob", "listen", "--live"}), c.command);
    }
  }
  EXPECT_EQ(shell_word(""), "''");
}

}  // namespace
}  // namespace yav::base
