// The one way the program ends itself on an unrecoverable condition.
#pragma once

#include <string_view>

namespace yav::base {

/// Prints "<message>: <reason>" and a line break on standard error and exits with
/// status 1. `message` is one of the program's fixed stop texts.
[[noreturn]] void stop(std::string_view message, std::string_view reason);

}  // namespace yav::base
