// The command line of a Windows child, quoted so that its own parser (CommandLineToArgvW, and
// the C runtime's, which agrees with it) gives back exactly the arguments we meant.
// Included only by src/platform/win and the end-to-end harness's Windows code.
#pragma once

#include <string>
#include <vector>

namespace yav::platform::win {

/// One argument as it goes on a command line: as it is when it needs no quotes, otherwise
/// between double quotes, with a quote inside preceded by a backslash and every backslash
/// before a quote (an inner one or the closing one) doubled.
std::wstring quote_argument(const std::wstring& argument);

/// The arguments quoted and joined by single blanks. The program's name, first, is always
/// quoted and never holds a quote (CommandLineToArgvW reads it up to the next quote).
std::wstring command_line_of(const std::vector<std::wstring>& arguments);

}  // namespace yav::platform::win
