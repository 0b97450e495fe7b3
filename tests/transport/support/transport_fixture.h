// Scaffolding for the transport tests: a fresh home directory per test, small file helpers,
// and waiting with a deadline. Helper processes are in helper_process.h.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/child.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace yav::transport::testing {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

/// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// Polls `done` until it holds or `limit` passes; true when it held.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// The pid of a child that has ended: no process holds it now. (This test program, asked
/// only to list its tests, is a child that ends at once on every system.)
inline std::uint32_t reaped_pid() {
  platform::ChildSpec spec;
  spec.argv = {platform::utf8_of(platform::self_executable()), "--gtest_list_tests",
               "--gtest_filter=-*"};
  auto pid = platform::spawn_detached(spec);
  if (!pid) throw std::runtime_error(pid.error().message);
  if (!wait_until([&] { return !platform::is_process_alive(*pid); }, std::chrono::seconds(60))) {
    throw std::runtime_error("a child that should have ended still runs");
  }
  return *pid;
}

/// A test whose QVL_HOME is a fresh temporary directory, restored afterwards.
class HomeTest : public ::testing::Test {
 protected:
  HomeTest() {
    auto made = platform::make_temp_directory("yav-transport-");
    if (!made) throw std::runtime_error("no temporary folder: " + made.error().message());
    root_ = fs::canonical(*made);  // as the home directory is handed out
    saved_home_ = platform::get_env("QVL_HOME");
    platform::set_env("QVL_HOME", platform::utf8_of(home()));
  }
  ~HomeTest() override {
    if (saved_home_) {
      platform::set_env("QVL_HOME", *saved_home_);
    } else {
      platform::unset_env("QVL_HOME");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root() const { return root_; }
  fs::path home() const { return root_ / "home"; }
  fs::path yavery() const { return home() / "yavery"; }

 private:
  fs::path root_;
  std::optional<std::string> saved_home_;
};

}  // namespace yav::transport::testing
