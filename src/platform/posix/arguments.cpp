/*
 * Hands each argv word over unchanged as a string, in order.
 */
#include "platform/arguments.h"

namespace yav::platform {

std::vector<std::string> command_line_words(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace yav::platform
