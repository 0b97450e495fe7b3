/*
 * Times the retries of one wait and calls the program-wide notice once when that wait has lasted
 * kWaitNoticeAfter.
 */
#include "platform/wait_notice.h"

#include <mutex>
#include <utility>

#include "platform/clock.h"

namespace yav::platform {
namespace {

std::mutex notice_mutex;
std::function<void(const std::filesystem::path&)> notice_of_wait;

}  // namespace

void set_wait_notice(std::function<void(const std::filesystem::path&)> notice) {
  std::lock_guard guard(notice_mutex);
  notice_of_wait = std::move(notice);
}

WaitNotice::WaitNotice(std::filesystem::path path) : path_(std::move(path)) {}

void WaitNotice::still_waiting() {
  const auto now = steady_now();
  // Retries at 0, 500 and 2000 ms: the gap of 1500 ms is over 1000, so the last one starts a new
  // wait.
  if (!started_ || now - last_ > kWaitNoticeGap) {
    started_ = true;
    since_ = now;
    told_ = false;
  }
  last_ = now;
  if (told_ || now - since_ < kWaitNoticeAfter) return;
  told_ = true;
  std::function<void(const std::filesystem::path&)> notice;
  {
    std::lock_guard guard(notice_mutex);
    // The callback is copied under the lock and called outside it, so a slow notice never holds
    // the mutex.
    notice = notice_of_wait;
  }
  if (notice) notice(path_);
}

}  // namespace yav::platform
