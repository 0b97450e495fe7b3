// The owning Claude Code process of the calling process.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/process.h"

namespace yav::base {

/// Walks up to 10 ancestors from `source.self_pid()` and returns the first whose name,
/// lower-cased, begins with "claude"; otherwise the immediate parent. None when the calling
/// process is not in the table or its parent is 0 or 1 (the real parent is gone and the
/// process was re-parented to init).
std::optional<std::uint32_t> get_parent_pid(const yav::platform::ProcessSource& source);

/// `get_parent_pid` over this machine's process table.
std::optional<std::uint32_t> get_parent_pid();

/// True when `pid` is a Claude Code process (its name, lower-cased, begins with "claude").
bool is_claude_code_process(std::uint32_t pid);

/// True when a process of the program `name` (as the process table shows it) is a Claude
/// Code process, by the same rule.
bool is_claude_code_program(std::string_view name);

}  // namespace yav::base
