// The perch directory of an id, flat or nested under its parent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "home/layout.h"

namespace yav::home {

/// How `resolve_perch_root` finds the parent of a nested (Psyche or Worker) perch.
struct ParentHint {
  /// The explicit parent; none means infer it from the id.
  std::optional<std::string> parent;

  /// Derive the parent from the id's suffix.
  static ParentHint infer() { return {}; }
  /// Use `parent` as it is, whatever the id says.
  static ParentHint explicit_parent(std::string parent) { return ParentHint{std::move(parent)}; }
};

/// Self, Spine and Touch ids: `<yavery>/<id>` (the hint ignored). Psyche and Worker ids:
/// `<yavery>/<parent>/nested/<id>`. Nothing is created below `<yavery>`. An id or parent
/// that is not a safe path name is refused.
PathResult resolve_perch_root(std::string_view id, const ParentHint& hint);
/// `resolve_perch_root` + "info.json".
PathResult resolve_info_file(std::string_view id, const ParentHint& hint);
/// `resolve_perch_root` + "ready".
PathResult resolve_ready_file(std::string_view id, const ParentHint& hint);
/// `resolve_perch_root` + "inbox".
PathResult resolve_inbox_dir(std::string_view id, const ParentHint& hint);

}  // namespace yav::home
