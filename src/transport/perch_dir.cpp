/*
 * Checks the id and optional parent, then resolves the perch through the home layout. A resolver
 * failure becomes an InvalidId that carries the failure's message only when the failure is a link
 * or has a reason, and an empty one otherwise.
 */
#include "transport/perch_dir.h"

#include <string>

#include "home/perch_paths.h"

namespace yav::transport {

tl::expected<std::filesystem::path, base::InvalidId> perch_dir_for(
    std::string_view id, std::optional<std::string_view> parent) {
  if (auto ok = base::validate_id(id); !ok) return tl::unexpected(ok.error());
  if (parent) {
    if (auto ok = base::validate_id(*parent); !ok) return tl::unexpected(ok.error());
  }
  auto hint =
      parent ? home::ParentHint::explicit_parent(std::string(*parent)) : home::ParentHint::infer();
  auto dir = home::resolve_perch_root(id, hint);
  if (!dir) {
    return tl::unexpected(
        base::InvalidId{std::string(id), dir.error().is_link || !dir.error().reason.empty()
                                             ? dir.error().message()
                                             : ""});
  }
  return std::move(*dir);
}

}  // namespace yav::transport
