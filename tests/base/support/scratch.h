// Test scaffolding shared by the base and home tests: a scratch directory and
// environment variables restored after the test.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/system.h"
#include "platform/temp_dir.h"

namespace yav::testing {

/// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    auto made = yav::platform::make_temp_directory("yav-test-");
    if (!made) throw std::runtime_error("no temporary folder: " + made.error().message());
    // Its real path: the home directory is handed out by its real path, even where the
    // temporary folder is reached through a link.
    path_ = std::filesystem::canonical(*made);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& part) const { return path_ / part; }

 private:
  std::filesystem::path path_;
};

/// Sets and unsets environment variables, restoring every touched one on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        yav::platform::set_env(name, *value);
      } else {
        yav::platform::unset_env(name);
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    remember(name);
    yav::platform::set_env(name, value);
  }
  void unset(const std::string& name) {
    remember(name);
    yav::platform::unset_env(name);
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    saved_[name] = yav::platform::get_env(name);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

/// The whole content of a file, or none when it cannot be read.
inline std::optional<std::string> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream data;
  data << in.rdbuf();
  return std::move(data).str();
}

/// Writes `data` to `path`, replacing it.
inline void spit(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out || !out.write(data.data(), static_cast<std::streamsize>(data.size())) || !out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

/// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace yav::testing
