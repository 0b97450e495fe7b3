// The standard streams as the program writes and reads them.
#pragma once

namespace yav::platform {

/// Puts standard input, output and error in binary mode, so that a `\n` written stays `\n`
/// and a `\r\n` read stays as it came. Linux streams are binary already; on Windows the C
/// runtime opens them in text mode whatever the program was linked with, so the program
/// calls this first, before anything is read or written. Standard error is left (or made)
/// unbuffered, so that each warning reaches its reader as it is written.
void use_binary_standard_streams();

/// Gives each standard stream the program was started without (`>&-`) a stand-in on which
/// every write and read fails as on the closed one, so that no file or socket opened later
/// takes its number and receives what was meant for that stream. Called first, before
/// anything is opened. The Windows C runtime keeps those numbers itself.
void hold_missing_standard_streams();

}  // namespace yav::platform
