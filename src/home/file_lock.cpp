#include "home/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/clock.h"

namespace yav::home {
namespace {

yav::base::IoError io_error(const std::filesystem::path& path, int code) {
  return yav::base::IoError{path, std::error_code(code, std::generic_category())};
}

}  // namespace

std::filesystem::path record_lock_path(const std::filesystem::path& record) {
  std::filesystem::path lock = record;
  lock += ".lock";
  return lock;
}

tl::expected<RecordLock, yav::base::IoError> lock_record(const std::filesystem::path& record,
                                                         std::chrono::milliseconds wait) {
  std::filesystem::path path = record_lock_path(record);
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::make_unexpected(io_error(path, errno));
  yav::platform::UniqueFd fd(raw);

  // Holders keep the lock for one small read and rename, so polling costs little, and a
  // bounded wait means a stopped holder can never hang us.
  auto deadline = yav::platform::steady_now() + wait;
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return tl::make_unexpected(io_error(path, errno));
    if (yav::platform::steady_now() >= deadline) {
      return tl::make_unexpected(io_error(path, ETIMEDOUT));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return RecordLock(std::move(fd));
}

}  // namespace yav::home
