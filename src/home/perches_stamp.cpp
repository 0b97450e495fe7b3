#include "home/perches_stamp.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <string>
#include <system_error>

#include "home/layout.h"
#include "home/text_file.h"
#include "platform/process.h"
#include "platform/random.h"

namespace yav::home {

namespace fs = std::filesystem;

namespace {

// A nonce, not a time or an inode: a rename can reuse a freed inode number within one tick
// of the clock, and two writers can share a tick.
std::uint64_t new_nonce() {
  if (auto bits = platform::random_u64()) return *bits;
  // No random bits yet (early in a boot): the time, the pid and the nonce before, mixed, still
  // differ from every earlier nonce.
  std::uint64_t x =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  x ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= static_cast<std::uint64_t>(platform::current_pid()) << 32;
  x ^= read_perches_stamp().value_or(0);
  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

}  // namespace

fs::path perches_stamp_file() {
  return yavery_dir() / ".perches-changed";
}

std::optional<std::uint64_t> read_perches_stamp() {
  auto text = read_utf8_file(perches_stamp_file());
  if (!text) return std::nullopt;
  std::string_view digits(*text);
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  if (digits.size() != 16) return std::nullopt;
  std::uint64_t nonce = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), nonce, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return nonce;
}

tl::expected<void, base::IoError> bump_perches_stamp() {
  const fs::path file = perches_stamp_file();
  auto written = base::atomic_write_string(file, fmt::format("{:016x}\n", new_nonce()));
  if (written) return {};
  // Without the file a reader trusts no earlier look at the perches.
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return written;
  return {};
}

// The record or the entry first, the stamp after: a reader that took the old nonce finds a
// new one next time, and one that took the new nonce sees what was written.
tl::expected<void, base::IoError> write_perch_record(const fs::path& file, std::string_view text) {
  if (auto written = base::atomic_write_string(file, text); !written) return written;
  return bump_perches_stamp();
}

tl::expected<void, base::IoError> mark_perch_ready(const fs::path& dir) {
  if (auto written = base::atomic_write_string(ready_file_at(dir), ""); !written) return written;
  return bump_perches_stamp();
}

}  // namespace yav::home
