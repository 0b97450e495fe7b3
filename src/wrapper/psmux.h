// The locator of `psmux.exe`, an outside executable expected in the home directory's `bin/`,
// and the frame in which an incoming message is shown to it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::wrapper {

/// The first words of every framed message.
inline constexpr std::string_view kIncomingSentinel = "--- [INCOMING]";

/// Why `Psmux::locate` found nothing.
struct PsmuxError {
  std::error_code code;  ///< always of the not-found kind
  std::string message;   ///< "psmux.exe not found at <path>"
};

/// A `psmux.exe` that existed when it was located.
class Psmux {
 public:
  /// `<home>/bin/psmux.exe` when it exists (`bin/` is created when missing). Only existence
  /// counts: nothing is opened or started.
  static tl::expected<Psmux, PsmuxError> locate();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Psmux(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// "--- [INCOMING] message from <from> ---", a line feed, then `body`, neither changed.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace yav::wrapper
