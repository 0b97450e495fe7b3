#include "base/program_limit.h"

#include <gtest/gtest.h>

#include "base/support/scratch.h"

namespace yav::base {
namespace {

using std::chrono::milliseconds;

// A whole number from 1 to 1000 multiplies the limit; anything else leaves it as it is.
TEST(ProgramLimit, TheFactorInForce) {
  yav::testing::EnvGuard env;
  env.unset(kProgramLimitFactorEnv);
  EXPECT_EQ(program_limit(milliseconds(500)), milliseconds(500));
  const struct {
    const char* text;
    long long factor;
  } cases[] = {{"20", 20},
               {"1", 1},
               {"1000", 1000},
               {"0020", 20},
               {"0", 1},
               {"1001", 1},
               {"-3", 1},
               {"2x", 1},
               {" 2", 1},
               {"2.5", 1},
               {"99999999999999999999", 1}};
  for (const auto& c : cases) {
    env.set(kProgramLimitFactorEnv, c.text);
    EXPECT_EQ(program_limit(milliseconds(500)), milliseconds(500 * c.factor)) << c.text;
  }
}

}  // namespace
}  // namespace yav::base
