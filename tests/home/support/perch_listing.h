// The fixture of the perch listing tests, shared by the tests every system runs and the POSIX
// ones (pipes, devices and zombies planted among the perches).
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "home/layout.h"
#include "home/perch_enum.h"
#include "platform/process.h"
#include "home/support/perch_tree.h"

namespace yav::testing {

class PerchTree : public HomeTest {
 protected:
  // Ids with their directories relative to <yavery>, sorted for comparison.
  std::vector<std::pair<std::string, std::string>> listed() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : home::enumerate_perches()) {
      EXPECT_EQ(e.info.yav_id, e.id);
      out.emplace_back(e.id, e.dir.lexically_relative(home::yavery_dir()).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string live_pid() const { return std::to_string(platform::current_pid()); }
};

}  // namespace yav::testing
