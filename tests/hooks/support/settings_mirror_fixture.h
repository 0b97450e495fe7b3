// A Claude Code folder and an environment file for the settings mirror, in a temporary home.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hooks/settings_mirror.h"
#include "hooks/support/env_var.h"
#include "hooks/support/temp_home.h"
#include "platform/utf8_path.h"

namespace yav::test {

class SettingsMirrorTest : public ::testing::Test {
 protected:
  /// What one run of the mirror prints.
  std::string run() {
    testing::internal::CaptureStderr();
    hooks::sync_settings_json();
    return testing::internal::GetCapturedStderr();
  }
  TempHome home_;
  // Blanks and non-ASCII in the folder's name: its path reaches the system intact.
  std::filesystem::path config_ = home_.root() / platform::path_from_utf8("Cläude config");
  std::filesystem::path settings_ = config_ / "settings.json";
  std::filesystem::path env_file_ = home_.root() / "env.sh";
  EnvVar config_var_{"CLAUDE_CONFIG_DIR", platform::utf8_of(config_)};
  EnvVar env_var_{"CLAUDE_ENV_FILE", platform::utf8_of(env_file_)};
};

}  // namespace yav::test
