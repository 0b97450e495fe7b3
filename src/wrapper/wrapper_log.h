// The Psyche wrapper's log: one "[HH:MM:SS] message" line per entry, blocks of ">>>  " lines,
// kept to a bounded size by turning the file into one ".1" copy when it grows past a limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace yav::wrapper {

/// Default size at which the log is rotated.
inline constexpr std::uintmax_t kWrapperLogLimit = 4u << 20;

class WrapperLog {
 public:
  explicit WrapperLog(std::filesystem::path path, std::uintmax_t limit = kWrapperLogLimit)
      : path_(std::move(path)), limit_(limit) {}

  /// Appends one entry (local time, a blank, the message). A log that cannot be opened or
  /// written loses the entry silently.
  void log(std::string_view message) const;
  /// The header as an entry, then each line of `text` as ">>>  line", or ">>>  (empty)".
  void log_block(std::string_view header, std::string_view text) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  void append(std::string_view text) const;

  std::filesystem::path path_;
  std::uintmax_t limit_;
};

}  // namespace yav::wrapper
