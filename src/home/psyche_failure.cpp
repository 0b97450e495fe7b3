/*
 * Keeps the first-turn failure marker of a Psyche perch. Writing reduces any reason to one clean
 * line and stores it atomically. Reading refuses anything but a regular file and runs the stored
 * text through the same reduction, so a hand-edited marker still yields one short line. Clearing
 * ignores errors.
 */
#include "home/psyche_failure.h"

#include <system_error>

#include "base/terminal.h"
#include "base/utf8.h"
#include "platform/safe_file.h"

namespace yav::home {

namespace fs = std::filesystem;

namespace {

fs::path marker_at(const fs::path& perch) {
  return perch / kFirstTurnFailedFile;
}

// At most `limit` bytes of a UTF-8 text, never ending inside a character.
std::string_view cut_bytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return text.substr(0, at);
}

}  // namespace

std::string failure_reason_line(std::string_view reason) {
  // Often the client's own words: no escape or control character of theirs reaches a reader.
  std::string text = base::strip_controls(reason);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = base::trim_white_space(rest.substr(0, nl));
    if (!line.empty()) return std::string(cut_bytes(line, kFailureReasonLimit));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "unknown";
}

tl::expected<void, base::IoError> write_first_turn_failure(const fs::path& psyche_perch,
                                                           std::string_view reason) {
  return base::atomic_write_string(marker_at(psyche_perch), failure_reason_line(reason) + "\n");
}

std::optional<std::string> read_first_turn_failure(const fs::path& psyche_perch) {
  const fs::path file = marker_at(psyche_perch);
  std::error_code ec;
  const auto status = fs::symlink_status(file, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  auto text = base::read_file(file, platform::Links::Refuse);
  if (!text) return std::string("unknown");
  return failure_reason_line(*text);
}

void clear_first_turn_failure(const fs::path& psyche_perch) {
  std::error_code ec;
  fs::remove(marker_at(psyche_perch), ec);
}

}  // namespace yav::home
