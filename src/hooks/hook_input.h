// Claude Code's hook input: one JSON object on standard input, of which each step reads only
// the few top-level keys it needs.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace yav::hooks {

/// The most hook input that is read: far beyond any event Claude Code sends, small enough
/// that an endless input cannot exhaust memory.
inline constexpr std::size_t kMaxHookInput = std::size_t{64} << 20;

/// Reads standard input (descriptor 0) to its end. A read error keeps what was read before
/// it; text that is not valid UTF-8, or longer than `kMaxHookInput`, counts as empty.
std::string read_hook_input();

/// The text keys and the flags one step asked for.
struct HookFields {
  /// The input is not a single JSON object, or an asked-for text key occurs twice or holds
  /// something other than a text or null. Empty input is not malformed, only empty.
  bool malformed = false;
  /// Asked-for text keys that hold a text; a null counts as absent.
  std::map<std::string, std::string, std::less<>> values;
  /// Asked-for flag keys whose (last) value is `true`.
  std::set<std::string, std::less<>> flags_set;

  /// The key's text, none when it is absent or the input is malformed.
  std::optional<std::string> get(std::string_view key) const;
  /// The key's text when present and not empty.
  std::optional<std::string> get_nonempty(std::string_view key) const;
  /// True when the input is well formed and the flag key holds `true`.
  bool flag(std::string_view key) const;
};

/// Reads the top-level text `keys` and `flags` of `input`, without building the document.
/// Other keys, at any depth, are passed over whatever they hold, repeated ones included; a
/// flag that holds anything but `true` is simply not set.
HookFields read_hook_fields(std::string_view input, std::initializer_list<std::string_view> keys,
                            std::initializer_list<std::string_view> flags = {});

}  // namespace yav::hooks
