/*
 * Maps a perch id to its flat or nested directory, then derives the record, ready marker and inbox
 * paths from that directory.
 */
#include "home/perch_paths.h"

#include "base/perch_id.h"

namespace yav::home {

PathResult resolve_perch_root(std::string_view id, const ParentHint& hint) {
  auto parent = base::inferred_parent(id);
  if (!parent) return perch_dir(id);
  // An explicit hint replaces the inferred parent only for ids that have one; flat ids ignore the
  // hint.
  if (hint.parent) parent = hint.parent;
  return nested_perch_dir(*parent, id);
}

PathResult resolve_info_file(std::string_view id, const ParentHint& hint) {
  return resolve_perch_root(id, hint).map(info_file_at);
}

PathResult resolve_ready_file(std::string_view id, const ParentHint& hint) {
  return resolve_perch_root(id, hint).map(ready_file_at);
}

PathResult resolve_inbox_dir(std::string_view id, const ParentHint& hint) {
  return resolve_perch_root(id, hint).map(inbox_dir_at);
}

}  // namespace yav::home
