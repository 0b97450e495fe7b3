// The time yav gives the programs it runs (git, gh, a copy's `--version`) before it ends them.
#pragma once

#include <chrono>

namespace yav::base {

/// Multiplies every such limit: a whole number from 1 to 1000, for a machine so busy or slow
/// that git or gh cannot answer within the usual time (the tests set it where a limit is not
/// what they test). Unset, or any other text, counts as 1.
inline constexpr const char* kProgramLimitFactorEnv = "YAV_PROGRAM_LIMIT_FACTOR";

/// `limit` times the factor in force; read at each call.
std::chrono::milliseconds program_limit(std::chrono::milliseconds limit);

}  // namespace yav::base
