/*
 * Manages each run's excerpt file in the tracked root and uses a held lock to show that the run is
 * still alive. reserve walks epoch-numbered names from now, creates and locks the first free one,
 * and returns an object that keeps the lock until its destructor removes the file.
 * leftover_echo_inputs lists files that match the name pattern, are old regular files and are not
 * locked. remove_leftover_echo_inputs locks each one again and checks its age again before
 * removing it.
 */
#include "home/echo_input.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "home/layout.h"
#include "platform/clock.h"
#include "platform/utf8_path.h"

namespace yav::home {

namespace fs = std::filesystem;

namespace {

// The length test needs at least one character between prefix and suffix, so "echo-input-.jsonl"
// (11 + 6 = 17 characters) is rejected.
bool is_echo_input_name(const std::string& name) {
  constexpr std::string_view prefix = "echo-input-", suffix = ".jsonl";
  return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// A regular file (never a link) last written at least `kEchoInputLeftoverAge` ago.
bool old_regular_file(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link to a regular file is not taken for that
  // file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  const auto written = fs::last_write_time(path, ec);
  if (ec) return false;
  const auto now = fs::file_time_type::clock::now();
  return now - written >= kEchoInputLeftoverAge;
}

}  // namespace

std::optional<EchoInputFile> EchoInputFile::reserve() {
  const std::int64_t now = platform::unix_now();
  // Tries at most 1000 successive epochs. A name that exists (EEXIST) moves on to the next one;
  // any other creation error ends the search with none.
  for (std::int64_t epoch = now; epoch < now + 1000; ++epoch) {
    fs::path path = echo_input_path(epoch);
    auto lock = platform::create_locked_file(path);
    if (lock) return EchoInputFile(std::move(path), std::move(*lock));
    if (lock.error() != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

EchoInputFile::EchoInputFile(fs::path path, platform::PathLock lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

EchoInputFile::EchoInputFile(EchoInputFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::exchange(other.lock_, std::nullopt)) {}

EchoInputFile::~EchoInputFile() {
  if (path_.empty()) return;
  // Removed while still locked: a clean-up never finds it unheld.
  std::error_code ec;
  fs::remove(path_, ec);
}

std::vector<fs::path> leftover_echo_inputs() {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(tracked_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_echo_input_name(platform::utf8_of(path.filename())) || !old_regular_file(path))
      continue;
    // Held: its run is still going.
    if (platform::try_lock_existing_file(path)) found.push_back(path);
  }
  return found;
}

std::size_t remove_leftover_echo_inputs() {
  std::size_t removed = 0;
  for (const fs::path& path : leftover_echo_inputs()) {
    // Locked and age-checked again while held: a run that took this name since the listing holds
    // the lock or has a fresh file, and is skipped. The lock is released at the end of each
    // iteration, after the removal.
    auto lock = platform::try_lock_existing_file(path);
    if (!lock || !old_regular_file(path)) continue;
    std::error_code ec;
    if (fs::remove(path, ec)) ++removed;
  }
  return removed;
}

}  // namespace yav::home
