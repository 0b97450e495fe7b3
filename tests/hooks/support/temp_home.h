// A temporary home directory for one test: QVL_HOME points at a fresh folder that is
// removed afterwards, and the time zone is fixed so local-time texts are predictable.
#pragma once

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yav::test {

class TempHome {
 public:
  explicit TempHome(const char* tz = "UTC") {
    std::string pattern = (std::filesystem::temp_directory_path() / "yav-hooks-XXXXXX").string();
    root_ = mkdtemp(pattern.data());
    save("QVL_HOME");
    save("TZ");
    setenv("QVL_HOME", (root_ / "home").c_str(), 1);
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TempHome() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    tzset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }

 private:
  void save(const char* name) {
    const char* v = getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace yav::test
