// Puts the fake `gh` (tests/fakes/gh.cpp) alone on PATH for one test, or no `gh` at all.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace yav::test {

class FakeGh {
 public:
  /// `present`: a `gh` on PATH; `mode`: its FAKE_GH_MODE. The folder `dir` (which must
  /// exist) holds the PATH folder, the call log and the fake's repositories.
  FakeGh(const std::filesystem::path& dir, bool present, const std::string& mode = "ok")
      : bin_(dir / "gh-bin"), log_(dir / "gh-calls.log"), repos_(dir / "gh-repos") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(repos_);
    if (present)
      std::filesystem::create_symlink(std::filesystem::path(YAV_FAKES_DIR) / "gh", bin_ / "gh");
    set("PATH", bin_.string() + ":/usr/bin:/bin");
    set("FAKE_GH_MODE", mode);
    set("FAKE_GH_LOG", log_.string());
    set("FAKE_GH_ROOT", repos_.string());
    // The fake's repositories lie on the local disk.
    set("YAV_TEST_LOCAL_REMOTES", "1");
  }
  ~FakeGh() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  FakeGh(const FakeGh&) = delete;
  FakeGh& operator=(const FakeGh&) = delete;

  /// Every call so far, one line each.
  std::string calls() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::filesystem::path& repos() const { return repos_; }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::filesystem::path bin_, log_, repos_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace yav::test
