// The diagnostic text of parsed records, for traces and test failures:
// `Send { target: "alpha", from: None, reply_to: Some("gamma"), deferred: true }`.
#pragma once

#include <string>

#include "cli/commands.h"

namespace yav::cli {

/// `Cli { command: … }`
std::string diagnostic_text(const Cli& cli);
/// The variant's name and its fields in declaration order; a variant without fields is its
/// bare name. Texts are quoted, an absent optional value is `None`.
std::string diagnostic_text(const Commands& command);
/// As for `Commands`.
std::string diagnostic_text(const LiveCommands& command);

}  // namespace yav::cli
