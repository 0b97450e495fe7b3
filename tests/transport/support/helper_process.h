// Helper processes for the tests that need a second process running the code under test:
// this test program started again, running one named body instead of its tests. Works the
// same on every system (no fork).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace yav::transport::testing {

/// What a helper body gets: the arguments its starter gave.
using HelperArgs = std::vector<std::string>;
/// A helper's body: its exit code is the helper process's.
using HelperBody = int (*)(const HelperArgs& args);

/// Makes `body` startable as a helper named `name`; declare one at namespace scope.
struct HelperRegistration {
  HelperRegistration(const char* name, HelperBody body);
};

/// A running helper process: this test program, started with its environment as it is now,
/// runs the body registered under `name` with `args` and exits with its result. `words`
/// follow the program on its command line, for a helper that must look like one of the
/// program's commands (`poll <id>`); the body does not get them. Killed and waited for when
/// destroyed.
class HelperProcess {
 public:
  explicit HelperProcess(std::string name, HelperArgs args = {},
                         std::vector<std::string> words = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  /// The helper's process id, told by the helper itself as its first act (waits for it).
  std::uint32_t pid();
  /// Waits for the helper to end; its exit code (128 + the signal when one ended it).
  int wait();
  /// Waits at most `limit`; the exit code as `wait`, or none when it still runs (it is then
  /// killed).
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  /// The exit code when the helper has ended; none, without waiting, while it runs.
  std::optional<int> try_wait();
  /// Ends the helper at once and waits for it.
  void kill();

 private:
  std::filesystem::path scratch_;
  std::thread runner_;
  std::atomic<bool> ended_{false};
  int status_ = -1;
  bool joined_ = false;
};

}  // namespace yav::transport::testing
