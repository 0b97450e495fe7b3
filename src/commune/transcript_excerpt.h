// The excerpt of a Self's Claude Code transcript that an echo commune summarises: the
// conversational lines (user text, assistant text and thinking) newer than the commune
// cursor, copied unchanged, the newest of them within a byte cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::commune {

/// True when one transcript line (without its line end) belongs in the excerpt: a JSON
/// object stamped strictly after `cursor` (Unix seconds, fraction ignored) that is a user
/// line without a tool result or an assistant line with text or thinking.
bool keep_line(std::string_view line, std::int64_t cursor);

/// What one successful `extract_excerpt` wrote.
struct ExcerptCounts {
  std::uint64_t bytes = 0;       ///< size of the excerpt file
  std::uint64_t lines = 0;       ///< lines written
  std::uint64_t unreadable = 0;  ///< source lines that were not UTF-8, skipped
  /// The newest timestamp (whole seconds) among the lines written; none when none was.
  std::optional<std::int64_t> newest;
  bool operator==(const ExcerptCounts&) const = default;
};

/// An I/O failure of `extract_excerpt`: the error and the file it concerns.
struct ExcerptError {
  std::error_code code;
  std::string path;
  /// "<path>: <reason>"
  std::string message() const;
};

/// Copies the lines of `source` that `keep_line` keeps into `destination` (created or
/// truncated; LF line ends), dropping the oldest while the total (each line counted with
/// its line feed) is above `cap`; a line longer than `cap` is passed over as it is read, so
/// time is linear in the source's size and memory bounded by the cap. Lines stamped at or
/// after `until` (whole seconds) are left for a later run: a line still being written in
/// the current second must not fall behind a cursor set to that second. A missing source
/// is an error and leaves `destination` untouched.
tl::expected<ExcerptCounts, ExcerptError> extract_excerpt(
    const std::filesystem::path& source, const std::filesystem::path& destination,
    std::int64_t cursor, std::uint64_t cap, std::optional<std::int64_t> until = std::nullopt);

/// The outcome of one `extract_excerpt`, as the echo commune acts on it.
class ExcerptSource {
 public:
  enum class Kind { Ok, Missing, IoErr };

  static ExcerptSource from(const tl::expected<ExcerptCounts, ExcerptError>& result);

  Kind kind() const { return kind_; }
  /// The error's text (IoErr only).
  const std::string& error() const { return error_; }
  /// "ok", "missing" or "io-error".
  std::string_view tag() const;

 private:
  Kind kind_ = Kind::Ok;
  std::string error_;
};

}  // namespace yav::commune
