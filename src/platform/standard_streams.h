// The standard streams as the program writes and reads them.
#pragma once

namespace yav::platform {

/// Puts standard input, output and error in binary mode, so that a `\n` written stays `\n`
/// and a `\r\n` read stays as it came. Linux streams are binary already; on Windows the C
/// runtime opens them in text mode whatever the program was linked with, so the program
/// calls this first, before anything is read or written. Standard error is left (or made)
/// unbuffered, so that each warning reaches its reader as it is written.
void use_binary_standard_streams();

}  // namespace yav::platform
