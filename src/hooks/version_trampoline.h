// The switch of a session to the newest installed version of the plugin.
//
// Claude Code keeps every installed version in a folder of its own under one plugin folder
// (`<plugin>/<a.b.c>/yav`, with `hooks/hooks.json` beside it), and a session goes on running
// the hooks of the folder it started with.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tuple>

namespace yav::hooks {

/// A version name: exactly three unsigned 32-bit decimal parts ("01.2.3" reads as 1.2.3, one
/// "+" allowed before each part's digits).
using Version = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
std::optional<Version> parse_version(std::string_view name);

/// For an executable at `exe` (`<plugin>/<version>/<name>`): when a newer version folder
/// holding `<name>` and no `.orphaned_at` is installed beside it, points the environment
/// file's `YAV` and `LIVE` lines at the newest executable and copies that executable and its
/// `hooks/hooks.json` into the running version's folder. Each copy is written beside its
/// target and renamed into place, so the running executable is never written to and a
/// concurrent start never runs half a file. Says what it did on standard error.
void version_trampoline(const std::filesystem::path& exe);

/// `version_trampoline` of the running executable.
void version_trampoline();

}  // namespace yav::hooks
