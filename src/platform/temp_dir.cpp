#include "platform/temp_dir.h"

#include "platform/backend.h"

// Where the folder goes, on both systems; making it private and unique is the backend's.
namespace yav::platform {

tl::expected<std::filesystem::path, std::error_code> make_temp_directory(std::string_view prefix) {
  std::error_code ec;
  const auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return tl::unexpected(ec);
  return backend::make_unique_directory(temp, prefix);
}

}  // namespace yav::platform
