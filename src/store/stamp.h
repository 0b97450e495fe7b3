// The provenance of a repository and its three renderings: EVENT attributes, commit
// trailers and a YAML front block.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::store {

/// Where and at which commit the program ran. `machine` and `project` are never empty.
struct Stamp {
  std::string machine;
  std::string project;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;
  bool operator==(const Stamp&) const = default;
};

/// The kind of worktree a commit is made in; only `Agent` trailers carry "Project: ".
enum class TrailerScope { Agent, Project };

/// A fresh stamp of the current directory ("." when it cannot be determined).
Stamp stamp();
/// A fresh stamp of `dir`. Prints a one-time warning when no HEAD commit could be read.
Stamp stamp_in(const std::filesystem::path& dir);

/// The first line, trimmed at both ends, cut to 72 characters plus "…".
std::string cap_subject_72(std::string_view text);
/// The first line with trailing white space removed.
std::string first_line(std::string_view text);
/// ` machine="…" project="…"` and the present optional fields, values escaped.
std::string event_attrs(const Stamp& stamp);
/// The trailer lines ("Machine: …" etc.) joined by line feeds, without a final one.
std::string commit_trailers(const Stamp& stamp, TrailerScope scope);
/// "---\n", one `key: value` line per field, "---\n".
std::string yaml_frontmatter(const Stamp& stamp);
/// A value as the front block writes it (double-quoted when it needs to be).
std::string yaml_quote(std::string_view value);

/// `text` made safe for a double-quoted EVENT attribute (&, <, >, ").
std::string attr_escape(std::string_view text);

}  // namespace yav::store
