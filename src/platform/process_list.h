// The ids of the machine's processes.
#pragma once

#include <cstdint>
#include <vector>

namespace yav::platform {

/// The ids of every process listed in /proc; empty when it cannot be read.
std::vector<std::uint32_t> list_process_ids();

}  // namespace yav::platform
