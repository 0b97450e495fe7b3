// The commands yav prints for the model, run by bash as Claude Code's Bash and Monitor tools
// (and Git Bash on Windows) run them: the program gets exactly the words meant.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/shell_command.h"
#include "platform/child.h"

namespace yav::base {
namespace {

namespace fs = std::filesystem;

TEST(ShellCommandInBash, TheProgramGetsTheWordsMeant) {
  const fs::path root = fs::temp_directory_path() / ("yav-shell-" + std::to_string(::getpid()));
  fs::create_directories(root);
  // Absolute paths as on Linux, and a Windows path in the form yav prints it there (run here
  // relative to `root`, since bash reads it the same way).
  const std::string windows_form = "C:/Users/John Smith/AppData/yav.exe";
  for (const std::string& name :
       {(root / "John Smith's $HOME" / "yav").string(), (root / R"(back\slash *)" / "yav").string(),
        (root / "plain" / "yav").string(), windows_form}) {
    SCOPED_TRACE(name);
    const fs::path file = name.starts_with("/") ? fs::path(name) : root / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\"\n";
    ::chmod(file.c_str(), 0755);
    const std::string command =
        name.starts_with("/") ? shell_command(fs::path(name), {"poll", "bob", "listen", "--live"})
                              : shell_word(name) + " poll bob listen --live";
    platform::ChildSpec spec;
    spec.argv = {"bash", "-c", command};
    spec.cwd = root;
    auto ran = platform::run_captured(spec);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->exit_code, 0) << ran->err;
    EXPECT_EQ(ran->out, name + "\npoll\nbob\nlisten\n--live\n") << command;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace yav::base
