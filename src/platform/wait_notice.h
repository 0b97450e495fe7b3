// Telling the user once that a command waits for a file another process holds, so that a
// long wait for a lock or a busy database is never silent.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

namespace yav::platform {

/// How long a wait goes on before it is told.
inline constexpr std::chrono::milliseconds kWaitNoticeAfter{3000};

/// Retries of one wait come closer together than this; a longer gap begins a new wait.
inline constexpr std::chrono::milliseconds kWaitNoticeGap{1000};

/// What to call with the file waited for when a wait has lasted `kWaitNoticeAfter`: set once
/// by the program at its start (none: nothing is said). Called from the waiting thread.
void set_wait_notice(std::function<void(const std::filesystem::path&)> notice);

/// One wait for `path`, from the first call of `still_waiting`, which is called at each retry
/// and says once, when the wait has lasted `kWaitNoticeAfter`, what is waited for. Retries further
/// apart than `kWaitNoticeGap` count as a new wait, told again once it lasts.
class WaitNotice {
 public:
  explicit WaitNotice(std::filesystem::path path);
  void still_waiting();

 private:
  std::filesystem::path path_;
  std::chrono::steady_clock::time_point since_;
  std::chrono::steady_clock::time_point last_;
  bool started_ = false;
  bool told_ = false;
};

}  // namespace yav::platform
