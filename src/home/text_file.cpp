/*
 * Adds a UTF-8 check to the bounded file read: read errors, a missing file included, pass through
 * unchanged, and bytes that are not UTF-8 become illegal_byte_sequence at the same path.
 */
#include "home/text_file.h"

#include "base/utf8.h"

namespace yav::home {

tl::expected<std::string, yav::base::IoError> read_utf8_file(const std::filesystem::path& path,
                                                             yav::platform::Links links) {
  auto bytes = yav::base::read_file(path, links);
  if (!bytes) return bytes;
  if (!yav::base::is_valid_utf8(*bytes)) {
    return tl::make_unexpected(
        yav::base::IoError{path, std::make_error_code(std::errc::illegal_byte_sequence)});
  }
  return bytes;
}

}  // namespace yav::home
