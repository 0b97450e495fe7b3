// A scratch home with the path of its live agent list, for the agent list's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/support/scratch.h"

namespace yav::base {

class AgentIdsTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / ".claude" / "LIVE_AGENT_IDS.json"; }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    yav::testing::spit(file(), text);
  }
  yav::testing::ScratchDir dir_;
};

}  // namespace yav::base
