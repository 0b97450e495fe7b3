/*
 * Locates psmux.exe under the home bin directory and frames incoming messages for it. locate only
 * checks that the file exists and otherwise reports not-found with the path.
 */
#include "wrapper/psmux.h"

#include <fmt/format.h>

#include "home/layout.h"
#include "platform/utf8_path.h"

namespace yav::wrapper {

namespace fs = std::filesystem;

tl::expected<Psmux, PsmuxError> Psmux::locate() {
  fs::path path = home::bin_dir() / "psmux.exe";
  std::error_code ec;
  (void)fs::status(path, ec);
  // An error from status and a missing file both end in the same not-found result.
  if (ec || !fs::exists(path, ec)) {
    return tl::unexpected(
        PsmuxError{std::make_error_code(std::errc::no_such_file_or_directory),
                   fmt::format("psmux.exe not found at {}", platform::utf8_of(path))});
  }
  return Psmux(std::move(path));
}

std::string frame_message(std::string_view from, std::string_view body) {
  return fmt::format("{} message from {} ---\n{}", kIncomingSentinel, from, body);
}

}  // namespace yav::wrapper
