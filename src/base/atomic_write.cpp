#include "base/atomic_write.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "platform/process.h"

namespace yav::base {
namespace fs = std::filesystem;

namespace {

IoError io_error(const fs::path& path, int err) {
  return IoError{path, std::error_code(err, std::system_category())};
}

std::uint64_t random_tag() {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) {
    return value;
  }
  // No entropy yet (early boot): the clock still makes a clash with our own earlier
  // attempts unlikely, and O_EXCL catches the rest.
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The pid of a temporary file named `<name>.<pid>.<16 hex digits>.tmp`; none for any other
// file name.
std::optional<std::uint64_t> temp_owner(std::string_view file, std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (file.size() < name.size() + 1 + 1 + 1 + 16 + kSuffix.size()) return std::nullopt;
  if (file.substr(0, name.size()) != name || file[name.size()] != '.') return std::nullopt;
  if (file.substr(file.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  std::string_view middle =
      file.substr(name.size() + 1, file.size() - name.size() - 1 - kSuffix.size());
  // middle = "<pid>.<hex16>"
  if (middle.size() < 18 || middle[middle.size() - 17] != '.') return std::nullopt;
  for (char c : middle.substr(middle.size() - 16)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view pid_text = middle.substr(0, middle.size() - 17);
  if (pid_text.empty() || pid_text.size() > 10) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return pid;
}

// Removes temporary files of this target whose writer no longer runs (killed mid-write).
void sweep_dead_writers(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;
  const std::uint32_t self = platform::current_pid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string file = it->path().filename().string();
    auto owner = temp_owner(file, name);
    if (!owner || *owner == self || platform::is_process_alive(*owner)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::string IoError::message() const {
  return fmt::format("{}: {}", path.string(), code.message());
}

namespace {

// Flushes a directory's entries (a rename in it) to the disk.
int sync_directory(const fs::path& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  const int synced = ::fsync(fd);
  const int err = synced != 0 ? errno : 0;
  ::close(fd);
  return err;
}

tl::expected<void, IoError> replace_file(const fs::path& target, std::string_view contents,
                                         bool durable) {
  fs::path filename = target.filename();
  std::string name = filename.string();
  fs::path dir = target.parent_path();
  if (name.empty() || name == "." || name == "..") {
    name = "epoch";
    dir = target;
  } else if (!is_valid_utf8(name)) {
    name = "epoch";
  }

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = dir / fmt::format("{}.{}.{:016x}.tmp", name, platform::current_pid(), random_tag());
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return tl::unexpected(io_error(temp, errno));
  }
  if (fd < 0) return tl::unexpected(io_error(temp, EEXIST));

  bool written = write_all(fd, contents);
  if (written && durable && ::fsync(fd) != 0) written = false;
  int write_errno = errno;
  int closed = ::close(fd);
  if (!written || closed != 0) {
    int err = !written ? write_errno : errno;
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(temp, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(io_error(target, err));
  }
  if (durable) {
    if (int err = sync_directory(dir); err != 0) return tl::unexpected(io_error(dir, err));
  }
  sweep_dead_writers(dir, name);
  return {};
}

}  // namespace

tl::expected<void, IoError> atomic_write_string(const fs::path& target, std::string_view contents) {
  return replace_file(target, contents, /*durable=*/false);
}

tl::expected<void, IoError> durable_write_string(const fs::path& target,
                                                 std::string_view contents) {
  return replace_file(target, contents, /*durable=*/true);
}

tl::expected<std::string, IoError> read_file(const fs::path& path, platform::Links links) {
  auto data = platform::read_regular_file(path, kRecordSizeLimit, links);
  if (!data) return tl::unexpected(IoError{path, data.error()});
  return std::move(*data);
}

}  // namespace yav::base
