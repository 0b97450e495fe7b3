// The fixture of the fresh-open tests, shared by the tests every system runs and the POSIX
// ones (pipes and links planted beside a database).
#pragma once

#include <functional>
#include <system_error>

#include "transport/registry.h"
#include "transport/spool.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport::testing {

class FreshOpen : public HomeTest {
 protected:
  /// Makes both databases and uses them once, as they are when someone plants a file beside
  /// them, then puts `plant` in place of `file` (a path under yavery/).
  void plant_beside_databases(const std::string& file,
                              const std::function<void(const fs::path&)>& plant) {
    std::error_code ec;
    fs::remove_all(yavery(), ec);
    ASSERT_TRUE(spool_message("alpha", "", "earlier").has_value());
    ASSERT_TRUE(register_address("alpha", "127.0.0.1:1", yavery()).has_value());
    const fs::path planted = yavery() / file;
    fs::remove(planted, ec);
    plant(planted);
  }
};

}  // namespace yav::transport::testing
