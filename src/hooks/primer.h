// The one-time primer on the plugin's slash commands, offered at a machine's first session.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::hooks {

/// The `<qvl-primer>` block for the program's `version` (1603 bytes for "1.11.22", no final
/// line feed).
std::string build_primer_body(std::string_view version);

/// `<home>/primer-shown`: its existence records that this machine has been offered the
/// primer.
std::filesystem::path primer_record_path();

/// The primer block the first time this is called on the machine, none ever after. The
/// record is created exclusively before the block is given out, so two sessions starting
/// at once show it once between them, and a record that cannot be written shows nothing
/// (never the same primer at every start).
std::optional<std::string> take_primer_once(std::string_view version);

}  // namespace yav::hooks
