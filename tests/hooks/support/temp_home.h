// A temporary home directory for one test: QVL_HOME points at a fresh folder that is
// removed afterwards, and the time zone is fixed so local-time texts are predictable.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/utf8_path.h"

namespace yav::test {

class TempHome {
 public:
  /// `tz` is a POSIX zone; it rules local times where the system reads TZ (Windows takes the
  /// machine's own zone instead, which the Windows test runs keep at UTC).
  explicit TempHome(const char* tz = "UTC") {
    auto made = platform::make_temp_directory("yav-hooks-");
    if (!made) throw std::runtime_error("no temporary folder: " + made.error().message());
    root_ = std::move(*made);
    save("QVL_HOME");
    save("TZ");
    platform::set_env("QVL_HOME", platform::utf8_of(root_ / "home"));
    platform::set_env("TZ", tz);
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) {
        platform::set_env(name, *value);
      } else {
        platform::unset_env(name);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  void save(const char* name) { saved_.emplace_back(name, platform::get_env(name)); }
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace yav::test
