// scripts/layout-plugin on its own: the marketplace names the plugin folder exactly, whatever
// characters the folder's path holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/support/harness.h"

namespace yav::e2e {
namespace {

namespace fs = std::filesystem;

TEST(LayoutPlugin, TheMarketplaceUrlNamesAFolderWithCharactersSedAndJsonTreatSpecially) {
  Sandbox box;
  for (const char* name : {"plain", "a&b", "p|q", "back\\slash", "say \"hi\"", "ünï cödé"}) {
    const fs::path folder = box.root() / "plugins" / name;
    Process p(
        {std::string(YAV_SOURCE_DIR) + "/scripts/layout-plugin", yav_binary(), folder.string()},
        sandbox_options(box));
    ASSERT_EQ(p.wait_exit(), 0) << name << ": " << p.err();
    const auto market =
        nlohmann::json::parse(read_file(folder / ".claude-plugin/marketplace.json"));
    EXPECT_EQ(market.at("plugins").at(0).at("source").at("url"), "file://" + folder.string())
        << name;
  }
}

}  // namespace
}  // namespace yav::e2e
