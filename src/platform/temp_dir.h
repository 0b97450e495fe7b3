// Fresh private folders under the system's temporary folder.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::platform {

/// Creates a new folder `<prefix><random>` under the system's temporary folder, private to
/// this user (mode 0700; on Windows the access list of the user's own temporary folder), and
/// returns its path.
tl::expected<std::filesystem::path, std::error_code> make_temp_directory(std::string_view prefix);

}  // namespace yav::platform
