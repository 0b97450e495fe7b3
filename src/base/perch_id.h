// Perch ids: the kind an id names, the agent-id rule, and the rule for names that become
// a folder under the home directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace yav::base {

/// The kind of a perch by the suffix of its id.
enum class PerchKind {
  Self_,   ///< no rule below matches; flat perch
  Psyche,  ///< `<parent>-psyche`; nested under the parent
  Worker,  ///< `<parent>-w<digits>` (the last "-w"); nested under the parent
  Spine,   ///< `<x>-spine`; flat
  Touch,   ///< `<x>-touch`; flat
};

/// The kind of `id`, by its text alone.
PerchKind classify(std::string_view id);

/// The parent of a Psyche or Worker id (the id without "-psyche", or the part before its
/// last "-w"); none for the other kinds.
std::optional<std::string> inferred_parent(std::string_view id);

/// An id that fails the agent-id rule.
struct InvalidId {
  std::string id;  ///< the id as given
  /// Why a valid id still cannot be used; empty when the id breaks the rule.
  std::string reason = {};
  /// `reason` when given, else "invalid agent_id '<id>': must not begin with '-'" for such
  /// an id, else "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}"
  std::string message() const;
};

/// The agent-id rule: 1 to 64 bytes, each an ASCII letter, digit, '-' or '_', the first
/// not '-' (an id is put on command lines, where it would read as an option).
tl::expected<void, InvalidId> validate_id(std::string_view id);

/// A session id as yav keeps and passes it on (a Claude Code session's UUID, or an id yav
/// made for a perch without one): 1 to 128 bytes, each an ASCII letter, digit, '-' or '_',
/// the first not '-', so that it can never be read as an option or name another path.
bool is_session_id(std::string_view id);

/// A name refused as a folder or file name under the home directory.
struct UnsafeName {
  std::string name;  ///< the name as given
  /// The name is safe, but under the home directory it is a symbolic link, which is never
  /// followed to a directory of ours.
  bool is_link = false;
  /// Why a safe name still cannot be used here (the file system's own rules); empty
  /// otherwise.
  std::string reason = {};
  /// `reason` when given, else a one-line explanation naming the (escaped) name.
  std::string message() const;
};

/// The rule for any id or name that becomes one path component under the home directory:
/// not empty, and only ASCII letters, digits, '-' and '_' (so never '/', '\', NUL, '.' or
/// ".."). There is no length bound here: nested perch ids may exceed 64 characters.
tl::expected<void, UnsafeName> check_path_name(std::string_view name);

}  // namespace yav::base
