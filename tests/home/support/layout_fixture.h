// The fixture of the home layout tests, shared by the tests every system runs and the POSIX
// ones (permission bits).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "base/support/scratch.h"

namespace yav::testing {

// A home directory in a fresh scratch folder; the other home variables cleared.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = scratch_ / "home";
    env_.set("QVL_HOME", home_.string());
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "CLAUDE_CONFIG_DIR"}) env_.unset(name);
  }
  ScratchDir scratch_;
  EnvGuard env_;
  std::filesystem::path home_;
};

}  // namespace yav::testing
