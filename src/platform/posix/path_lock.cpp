#include "platform/path_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/clock.h"
#include "platform/wait_notice.h"

namespace yav::platform {

void set_directory_lock_folder(std::function<std::filesystem::path()> folder) {
  (void)folder;  // the directory itself carries the lock
}

tl::expected<PathLock, int> lock_path(const std::filesystem::path& path, LockTarget target,
                                      std::optional<std::chrono::milliseconds> wait) {
  const int flags = target == LockTarget::Directory ? O_RDONLY | O_DIRECTORY | O_CLOEXEC
                                                    : O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int raw = -1;
  do {
    raw = ::open(path.empty() ? "." : path.c_str(), flags, 0644);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::make_unexpected(errno);
  UniqueFd fd(raw);

  // Polled, also without a limit: holders keep the lock for one small read and rename, so
  // polling costs little, a bounded wait means a stopped holder can never hang us, and a
  // wait that lasts is told.
  const auto deadline = wait ? steady_now() + *wait : std::chrono::steady_clock::time_point::max();
  WaitNotice notice(path);
  auto pause = std::chrono::microseconds(200);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return tl::make_unexpected(errno);
    if (steady_now() >= deadline) return tl::make_unexpected(ETIMEDOUT);
    notice.still_waiting();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
  return PathLock(std::move(fd));
}

namespace {

tl::expected<PathLock, int> open_and_try_lock(const std::filesystem::path& path, int flags) {
  int raw = -1;
  do {
    raw = ::open(path.c_str(), flags, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return tl::make_unexpected(errno);
  UniqueFd fd(raw);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return tl::make_unexpected(errno);
  }
  return PathLock(std::move(fd));
}

}  // namespace

tl::expected<PathLock, int> create_locked_file(const std::filesystem::path& path) {
  return open_and_try_lock(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
}

tl::expected<PathLock, int> try_lock_existing_file(const std::filesystem::path& path) {
  return open_and_try_lock(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace yav::platform
