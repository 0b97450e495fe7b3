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
/// holding `<name>` and no `.orphaned_at` is installed beside it, and its program answers as
/// that version in this very call (`transport::unusable_program`; an update still being
/// copied does not, and the next newest is tried; one that an earlier call found silent or
/// wrong is passed over unasked until its file changes or its pause ends), appends `YAV` and
/// `LIVE` lines naming it to the environment file, says "upgrading", and copies it and its
/// `hooks/hooks.json` into the running version's folder. Each
/// copy is written beside its target, the program's copy checked the same way, and renamed
/// into place, so the running executable is never written to and a concurrent start never
/// runs half a file. Says on standard error what it did, and why it stayed.
void version_trampoline(const std::filesystem::path& exe);

/// `version_trampoline` of the running executable.
void version_trampoline();

}  // namespace yav::hooks
