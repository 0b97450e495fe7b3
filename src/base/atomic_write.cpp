/*
 * Writes a file by creating a fresh temporary file beside the target and renaming it over the
 * target, optionally syncing the data and the directory, and reads records back under a size cap.
 * write_and_replace serves both public writers: it builds a temporary name from the target's name,
 * the process id and a random tag, retries on a name clash, replaces the target, and only after
 * success sweeps temporaries whose writing process is gone. temp_owner parses those same names
 * back, so the format string in write_and_replace and the parsing in temp_owner must change
 * together.
 */
#include "base/atomic_write.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/utf8.h"
#include "platform/file_write.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/utf8_path.h"

namespace yav::base {
namespace fs = std::filesystem;

namespace {

std::uint64_t random_tag() {
  if (auto value = platform::random_u64()) return *value;
  // No entropy yet (early boot): the clock still makes a clash with our own earlier
  // attempts unlikely, and the exclusive create catches the rest.
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull;
}

// The pid of a temporary file named `<name>.<pid>.<16 hex digits>.tmp`; none for any other
// file name.
std::optional<std::uint64_t> temp_owner(std::string_view file, std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  // Shortest accepted name: `name`, a dot, one pid digit, a dot, 16 hex digits and ".tmp"; for
  // name "cfg" that is 3+1+1+1+16+4 = 26 bytes.
  if (file.size() < name.size() + 1 + 1 + 1 + 16 + kSuffix.size()) return std::nullopt;
  if (file.substr(0, name.size()) != name || file[name.size()] != '.') return std::nullopt;
  if (file.substr(file.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  std::string_view middle =
      file.substr(name.size() + 1, file.size() - name.size() - 1 - kSuffix.size());
  // middle = "<pid>.<hex16>"
  if (middle.size() < 18 || middle[middle.size() - 17] != '.') return std::nullopt;
  for (char c : middle.substr(middle.size() - 16)) {
    // Only lower-case hex is taken, as the {:016x} format writes it.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  std::string_view pid_text = middle.substr(0, middle.size() - 17);
  // At most 10 digits, so the value always fits in 64 bits; a longer pid run makes the file count
  // as no temporary at all.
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
  // An empty parent means the target was a bare name, so its directory is the current one.
  fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return;
  const std::uint32_t self = platform::current_pid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::string file = platform::utf8_of(it->path().filename());
    auto owner = temp_owner(file, name);
    // This process's own temporaries are kept, since another write of the same target by this
    // process may still be in progress.
    if (!owner || *owner == self || platform::is_process_alive(*owner)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

std::string IoError::message() const {
  // Windows will not replace a file that another process holds open without sharing it.
  if (code == std::errc::device_or_resource_busy) {
    return fmt::format("{}: held open by another process ({})", platform::utf8_of(path), code.message());
  }
  return fmt::format("{}: {}", platform::utf8_of(path), code.message());
}

namespace {

tl::expected<void, IoError> write_and_replace(const fs::path& target, std::string_view contents,
                                              bool durable) {
  fs::path filename = target.filename();
  std::string name = platform::utf8_of(filename);
  fs::path dir = target.parent_path();
  // With no usable file name, the temporary is named from "epoch" inside target itself; with a
  // name that is not valid UTF-8, only the name part is replaced, so the temporary stays beside
  // target and the rename still goes to target.
  if (name.empty() || name == "." || name == "..") {
    name = "epoch";
    dir = target;
  } else if (!is_valid_utf8(name)) {
    name = "epoch";
  }

  fs::path temp;
  tl::expected<void, std::error_code> created = tl::unexpected(std::error_code());
  for (int attempt = 0; attempt < 8; ++attempt) {
    temp = dir / platform::path_from_utf8(
                     fmt::format("{}.{}.{:016x}.tmp", name, platform::current_pid(), random_tag()));
    created = platform::write_new_file(temp, contents, durable);
    // Only a name clash is retried, each time with a new random tag; success or any other error
    // ends the loop, and eight clashes in a row end it with file_exists.
    if (created || created.error() != std::errc::file_exists) break;
  }
  if (!created) {
    std::error_code ignored;
    // A file_exists failure means the name belongs to another writer, so that file is left alone;
    // after any other failure the temporary is this writer's own and is removed.
    if (created.error() != std::errc::file_exists) fs::remove(temp, ignored);
    return tl::unexpected(IoError{temp, created.error()});
  }
  if (auto replaced = platform::replace_file(temp, target); !replaced) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return tl::unexpected(IoError{target, replaced.error()});
  }
  if (durable) {
    // The directory is synced after the rename so that the new directory entry itself survives a
    // crash.
    if (auto synced = platform::sync_directory(dir); !synced) {
      return tl::unexpected(IoError{dir, synced.error()});
    }
  }
  // The sweep runs only after success and with the same name that built the temporary names, so
  // "epoch" temporaries are swept under "epoch".
  sweep_dead_writers(dir, name);
  return {};
}

}  // namespace

tl::expected<void, IoError> atomic_write_string(const fs::path& target, std::string_view contents) {
  return write_and_replace(target, contents, /*durable=*/false);
}

tl::expected<void, IoError> durable_write_string(const fs::path& target,
                                                 std::string_view contents) {
  return write_and_replace(target, contents, /*durable=*/true);
}

tl::expected<std::string, IoError> read_file(const fs::path& path, platform::Links links) {
  auto data = platform::read_regular_file(path, kRecordSizeLimit, links);
  if (!data) return tl::unexpected(IoError{path, data.error()});
  return std::move(*data);
}

}  // namespace yav::base
