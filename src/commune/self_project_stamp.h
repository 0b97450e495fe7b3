// The stamp an echo commune carries for a Self: the current directory's stamp with the
// Self's own project.
#pragma once

#include <string_view>

#include "store/stamp.h"

namespace yav::commune {

/// `stamp()` of the current directory with its project replaced by the Self's: the project
/// of the `cwd` in the Self's perch record; else that record's legacy "project" text ("tracked"
/// only when its `cwd`, if any, yields a project); else the current directory's project, where
/// "tracked" stays only when the current directory yields a project name (never for the
/// history store itself, which gives the empty text). Never fails.
store::Stamp resolve_self_project_stamp(std::string_view self_id);

}  // namespace yav::commune
