// The one way the program ends itself on an unrecoverable condition.
#pragma once

#include <string_view>

namespace yav::base {

/// Prints "<message>: <reason>" and a line break on standard error and exits with
/// status 1 (or the one `set_stop_exit_status` chose). `message` is one of the program's fixed stop
/// texts.
[[noreturn]] void stop(std::string_view message, std::string_view reason);

/// The exit status of `stop` from here on (1 unless set). Claude Code's hook handlers set 0:
/// a hook must never fail its hook, whatever stops it; the message still goes out.
void set_stop_exit_status(int status);

}  // namespace yav::base
