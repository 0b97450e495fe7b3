#include "base/stop.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace yav::base {

void stop(std::string_view message, std::string_view reason) {
  std::string line;
  line.append(message).append(": ").append(reason).push_back('\n');
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace yav::base
