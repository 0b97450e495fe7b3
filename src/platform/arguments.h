// The program's own command line as UTF-8 words.
#pragma once

#include <string>
#include <vector>

namespace yav::platform {

/// The words the program was started with, the program first, as UTF-8. On Linux these are
/// `argv` as given; on Windows they come from the UTF-16 command line (the ANSI `argv` cannot
/// hold every character a user may type).
std::vector<std::string> command_line_words(int argc, char** argv);

}  // namespace yav::platform
