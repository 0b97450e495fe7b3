// A temporary home and history store, a fixed time zone, and a working directory that the
// test chooses and that is restored afterwards.
#pragma once

#include <filesystem>
#include <string>

#include "platform/utf8_path.h"
#include "store/support/store_fixture.h"

namespace yav::live::testing {

class LiveTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    saved_cwd_ = std::filesystem::current_path();
    tz_ = std::make_unique<store::testing::ScopedEnv>("TZ", "UTC0");
    ceiling_ = std::make_unique<store::testing::ScopedEnv>("GIT_CEILING_DIRECTORIES",
                                                           platform::utf8_of(root()));
  }
  void TearDown() override {
    std::filesystem::current_path(saved_cwd_);
    tz_.reset();
    ceiling_.reset();
    StoreTest::TearDown();
  }

  /// Runs the rest of the test in `dir`, created when missing.
  void enter(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
  }

  std::filesystem::path agent_dir(const std::string& id) const { return tracked() / "agents" / id; }
  std::filesystem::path project_dir(const std::string& name) const {
    return tracked() / "projects" / name;
  }

 private:
  std::filesystem::path saved_cwd_;
  std::unique_ptr<store::testing::ScopedEnv> tz_;
  std::unique_ptr<store::testing::ScopedEnv> ceiling_;
};

}  // namespace yav::live::testing
