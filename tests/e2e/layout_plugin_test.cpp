// scripts/layout-plugin on its own: the marketplace names the plugin folder exactly, whatever
// characters the folder's path holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

// The layout script copies the program and the plugin's files: on a busy machine that takes
// longer than a command of yav's is given.
constexpr std::chrono::minutes kLayoutWait{2};

TEST(LayoutPlugin, TheMarketplaceUrlNamesAFolderWithCharactersSedAndJsonTreatSpecially) {
  Sandbox box;
  for (const char* name : {"plain", "a&b", "p|q", "back\\slash", "say \"hi\"", "ünï cödé"}) {
    const fs::path folder = box.root() / "plugins" / name;
    Process p(
        {std::string(YAV_SOURCE_DIR) + "/scripts/layout-plugin", yav_binary(), folder.string()},
        sandbox_options(box));
    ASSERT_EQ(p.wait_exit(kLayoutWait), 0) << name << ": " << p.err();
    const auto market =
        nlohmann::json::parse(read_file(folder / ".claude-plugin/marketplace.json"));
    EXPECT_EQ(market.at("plugins").at(0).at("source").at("url"), "file://" + folder.string())
        << name;
  }
}

// The slash commands call the plugin's executable quoted, as the hooks do: under a plugin
// folder whose name holds a blank, what the model is taught runs that executable with the
// words meant, and hook-check lets the taught calls run without a prompt.
TEST(LayoutPlugin, SlashCommandsRunTheExecutableUnderAFolderWithABlank) {
  Sandbox box;
  const fs::path folder = box.root() / "my plugins" / "qvl 1.0";
  Process layout(
      {std::string(YAV_SOURCE_DIR) + "/scripts/layout-plugin", yav_binary(), folder.string()},
      sandbox_options(box));
  ASSERT_EQ(layout.wait_exit(kLayoutWait), 0) << layout.err();
  const std::string call = "${CLAUDE_PLUGIN_ROOT}/yav";
  int calls = 0;
  for (const auto& entry : fs::directory_iterator(folder / "skills")) {
    const std::string text = read_file(entry.path() / "SKILL.md");
    for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      const auto line_start = text.rfind('\n', at) + 1;
      if (text.compare(line_start, 14, "allowed-tools:") == 0) continue;
      EXPECT_TRUE(at > 0 && text[at - 1] == '"' && text[at + call.size()] == '"')
          << entry.path() << ": " << text.substr(line_start, text.find('\n', at) - line_start);
      ++calls;
    }
  }
  EXPECT_EQ(calls, 19);

  // As Claude Code substitutes the folder into a command the model then runs.
  const std::string exe = "\"" + folder.string() + "/yav\"";
  struct Case {
    std::string command;
    std::string answer;
  };
  const Case cases[] = {{exe + " whoami", "NO_PERCH"},
                        {exe + " list --all", "no perches"},
                        {"printf '%s\\n' 'hi' | " + exe + " send bob", "SPOOLED:bob"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Process ran({"/bin/bash", "-c", c.command}, sandbox_options(box));
    ran.wait_exit(kLayoutWait);
    EXPECT_NE((ran.out() + ran.err()).find(c.answer), std::string::npos) << ran.out() << ran.err();
    Process::Options options = sandbox_options(box);
    options.input = nlohmann::json{{"session_id", "s"},
                                   {"hook_event_name", "PreToolUse"},
                                   {"tool_name", "Bash"},
                                   {"tool_input", {{"command", c.command}, {"description", "d"}}}}
                        .dump();
    Process check({(folder / "yav").string(), "hook-check"}, options);
    EXPECT_EQ(check.wait_exit(), 0) << check.err();
    EXPECT_NE(check.out().find(R"("permissionDecision":"allow")"), std::string::npos)
        << check.out();
  }
}

}  // namespace
}  // namespace yav::e2e
