// The seam inside src/platform: what the code beside the headers, which names no OS, asks of
// the backend the build picks (posix/ or win/), and the rules both backends apply. Nothing
// outside src/platform includes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <utility>
#include <vector>

#include "platform/child.h"
#include "platform/console_text.h"
#include "platform/socket.h"

namespace yav::platform::backend {

/// Where a waited-for child's standard output and error go.
enum class ChildOutput { Capture, Inherit };

/// Starts the child `spec` names and waits for it (run_captured, run_inherited).
tl::expected<ChildResult, SpawnError> run_child(const ChildSpec& spec, ChildOutput output);

/// True when `name` may name a variable in a child's environment: not empty, no '=' and
/// no NUL.
bool is_env_name(const std::string& name);

/// The refusal of a change to a child's environment whose name `is_env_name` refuses.
SpawnError invalid_env_name(const std::string& name);

/// Applies a child's environment changes to `entries` ("NAME=value" each, in the system's
/// text, which `text_of` makes from UTF-8) in order: a change removes every entry of its
/// name, as `same_name(entry, name)` compares names on that system, then adds its value,
/// if it has one. A name `is_env_name` refuses ends it with that refusal.
template <class Text, class TextOf, class SameName>
tl::expected<void, SpawnError> apply_env_changes(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes,
    std::vector<Text>& entries, TextOf text_of, SameName same_name) {
  for (const auto& [name, value] : changes) {
    if (!is_env_name(name)) return tl::unexpected(invalid_env_name(name));
    const Text text_name = text_of(name);
    std::erase_if(entries, [&](const Text& entry) { return same_name(entry, text_name); });
    if (value) {
      entries.push_back(text_name + typename Text::value_type('=') + text_of(*value));
    }
  }
  return {};
}

/// "<host>:<port>" split at its last colon, with a port from 1 to 65535 in decimal; none when
/// it is not of that form. The host is not examined.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address);

/// Tries a connection to each of `addresses` at once and waits for them until `deadline`,
/// setting `accepted[i]` for each address i that accepted; one that does not parse is
/// passed over. Few enough addresses that each may hold a socket (probe_connect_all).
void probe_connect_slice(const std::vector<std::string>& addresses, std::size_t first,
                         std::size_t last, std::chrono::steady_clock::time_point deadline,
                         std::vector<bool>& accepted);

/// `loopback_peer_user`, asked of the system.
tl::expected<std::string, SocketError> peer_user(NativeSocket socket);

/// Creates a new folder named `<prefix><something random>` in `parent`, private to this
/// user, and returns its path (make_temp_directory).
tl::expected<std::filesystem::path, std::error_code> make_unique_directory(
    const std::filesystem::path& parent, std::string_view prefix);

/// The failure of a write to `stream` whose errno value is `code` (reader gone: EPIPE); the
/// first one of standard output is kept (write_text, flush_text).
tl::unexpected<OutputFailure> output_failed(std::FILE* stream, int code);

/// The machine's own monotonic clock in milliseconds, read from the system (machine_clock_ms).
std::int64_t machine_clock_ms();

}  // namespace yav::platform::backend
