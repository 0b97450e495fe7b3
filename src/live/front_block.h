// The YAML front block at the head of an agent's stored context, and the Pulse Log section
// that the injected form of a download leaves out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "store/stamp.h"

namespace yav::live {

/// The stamp of the front block that opens `text`: "---\n", at most 10 `key: value` lines
/// (keys of 'a'-'z' and '_', values unquoted when double-quoted), then "\n---\n". None when
/// there is no such block, any line of it is malformed, or `machine` or `project` is missing.
std::optional<store::Stamp> parse_yaml_frontmatter_text(std::string_view text);

/// `parse_yaml_frontmatter_text` of a file's UTF-8 content; none when it cannot be read.
std::optional<store::Stamp> parse_yaml_frontmatter(const std::filesystem::path& path);

/// The text after the front block that opens `text`, or `text` itself without one. The
/// block's lines are not checked here.
std::string_view strip_frontmatter(std::string_view text);

/// `text` cut before its first line that begins "## Pulse Log (gen": the part before it
/// without trailing white space, then one line feed. Without such a line, a copy of `text`.
std::string strip_pulse_log(std::string_view text);

}  // namespace yav::live
