// The one-time token that lets a sign-off end its Psyche's wrapper. Any perch can deliver an
// init_signoff envelope to a Psyche perch, so the wrapper acts only on one that carries the
// token `live signoff` wrote into that perch just before sending it, and uses the token up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>

namespace yav::live {

/// The token's file in the Psyche perch.
inline constexpr std::string_view kSignoffTokenFile = ".signoff-token";

/// Writes a new random token (32 lower-case hex digits) into the Psyche perch's token file,
/// created afresh with mode 0600 and never through a link, and returns it. A token written
/// earlier is replaced: only the newest sign-off request can be acted on.
tl::expected<std::string, std::error_code> issue_signoff_token(
    const std::filesystem::path& psyche_perch);

/// `envelope` (an init_signoff envelope) with ` token="{token}"` after the last attribute of
/// its opening tag. An envelope without a `>` is returned unchanged.
std::string attach_signoff_token(std::string_view envelope, std::string_view token);

/// The token in the opening tag of `line` when `line` begins with an init_signoff envelope;
/// none otherwise, or when the value is not 32 lower-case hex digits.
std::optional<std::string> presented_signoff_token(std::string_view line);

/// True when `line` presents the token the Psyche perch holds. Changes nothing.
bool signoff_token_matches(const std::filesystem::path& psyche_perch, std::string_view line);

/// As `signoff_token_matches`, and on a match removes the token file, so it serves once.
bool consume_signoff_token(const std::filesystem::path& psyche_perch, std::string_view line);

/// Removes the token file (a token of an earlier generation, whose request is stale).
void discard_signoff_token(const std::filesystem::path& psyche_perch);

}  // namespace yav::live
