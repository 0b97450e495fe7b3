// The Windows plugin folder that the build lays out (scripts/layout-plugin --windows): the same
// plugin as on Linux, calling yav.exe.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kPlugin = YAV_WINDOWS_PLUGIN_DIR;
const fs::path kSource = fs::path(YAV_SOURCE_DIR) / "plugin";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

nlohmann::ordered_json parse(const fs::path& path) {
  return nlohmann::ordered_json::parse(slurp(path));
}

// Every call of the plugin's own executable names yav.exe: what the Linux file says with `yav`.
std::string with_exe(std::string text) {
  const std::string call = "${CLAUDE_PLUGIN_ROOT}/yav";
  for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
    text.insert(at + call.size(), ".exe");
  }
  return text;
}

TEST(WindowsPlugin, HoldsYavExeAndNoOtherExecutable) {
  ASSERT_TRUE(fs::is_regular_file(kPlugin / "yav.exe"));
  EXPECT_EQ(slurp(kPlugin / "yav.exe").substr(0, 2), "MZ");
  EXPECT_FALSE(fs::exists(kPlugin / "yav"));
}

TEST(WindowsPlugin, EveryHookCommandCallsYavExeAndTheHooksAreTheLinuxOnes) {
  const auto hooks = parse(kPlugin / "hooks/hooks.json");
  const auto linux_hooks = parse(kSource / "hooks/hooks.json");
  ASSERT_TRUE(hooks.at("hooks").is_object());
  int commands = 0;
  for (const auto& [event, entries] : hooks.at("hooks").items()) {
    for (const auto& entry : entries) {
      for (const auto& hook : entry.at("hooks")) {
        const auto command = hook.at("command").get<std::string>();
        EXPECT_EQ(command.rfind("\"${CLAUDE_PLUGIN_ROOT}/yav.exe\" ", 0), 0u)
            << event << ": " << command;
        ++commands;
      }
    }
  }
  EXPECT_GT(commands, 0);
  EXPECT_EQ(hooks, nlohmann::ordered_json::parse(with_exe(linux_hooks.dump())));
}

TEST(WindowsPlugin, SkillsCallYavExeAndAreOtherwiseTheLinuxOnes) {
  int skills = 0;
  for (const auto& entry : fs::directory_iterator(kSource / "skills")) {
    const auto name = entry.path().filename();
    EXPECT_EQ(slurp(kPlugin / "skills" / name / "SKILL.md"),
              with_exe(slurp(entry.path() / "SKILL.md")))
        << name;
    ++skills;
  }
  EXPECT_GT(skills, 0);
  EXPECT_EQ(slurp(kPlugin / ".claude-plugin/plugin.json"),
            slurp(kSource / ".claude-plugin/plugin.json"));
}

// Claude Code substitutes the plugin folder as Windows names it (backslashes, perhaps a
// blank): each call the model is taught quotes the executable, as the hook commands do.
TEST(WindowsPlugin, EverySkillCallQuotesTheExecutable) {
  const std::string call = "${CLAUDE_PLUGIN_ROOT}/yav.exe";
  int calls = 0;
  for (const auto& entry : fs::directory_iterator(kPlugin / "skills")) {
    const std::string text = slurp(entry.path() / "SKILL.md");
    for (auto at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
      const auto line_start = text.rfind('\n', at) + 1;
      if (text.compare(line_start, 14, "allowed-tools:") == 0) continue;
      EXPECT_TRUE(at > 0 && text[at - 1] == '"' && text[at + call.size()] == '"')
          << entry.path() << ": " << text.substr(line_start, text.find('\n', at) - line_start);
      ++calls;
    }
  }
  EXPECT_EQ(calls, 19);
}

TEST(WindowsPlugin, JsonFilesParseAndTheMarketplaceNamesAGitUrl) {
  for (const char* file :
       {".claude-plugin/plugin.json", ".claude-plugin/marketplace.json", "hooks/hooks.json"}) {
    EXPECT_NO_THROW(parse(kPlugin / file)) << file;
  }
  const auto market = parse(kPlugin / ".claude-plugin/marketplace.json");
  const auto url = market.at("plugins").at(0).at("source").at("url").get<std::string>();
  EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
  EXPECT_EQ(parse(kPlugin / ".claude-plugin/plugin.json").at("version"),
            market.at("plugins").at(0).at("version"));
}

// Claude Code clones the folder with Git for Windows, whose default turns line feeds into CR LF
// unless the repository says its files are not text.
TEST(WindowsPlugin, NoFileHoldsCrLfAndTheCloneKeepsItSo) {
  EXPECT_EQ(slurp(kPlugin / ".gitattributes"), "* -text\n");
  EXPECT_TRUE(fs::is_directory(kPlugin / ".git"));
  std::vector<fs::path> checked;
  for (auto it = fs::recursive_directory_iterator(kPlugin);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || it->path().filename() == "yav.exe") {
      continue;
    }
    EXPECT_EQ(slurp(it->path()).find("\r\n"), std::string::npos) << it->path();
    checked.push_back(it->path());
  }
  EXPECT_GE(checked.size(), 5u);
}

}  // namespace
