// A damaged registry that another program holds open cannot be set aside: the listener says
// which file is held, in the words every held file gets.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "home/layout.h"
#include "platform/support/held_file_win.h"
#include "platform/utf8_path.h"
#include "transport/registry_mend.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;

class RegistryHeldOpen : public testing::HomeTest {};

TEST_F(RegistryHeldOpen, ADamagedRegistryHeldOpenIsNamedAsHeld) {
  const fs::path dir = home::yavery_dir();
  fs::create_directories(dir);
  const fs::path file = dir / ".registry";
  std::ofstream(file, std::ios::binary) << std::string(8192, '\x5a');
  platform::testing::HeldFile held(file);
  ASSERT_TRUE(held.held());
  auto db = register_listener(dir, "alpha", "127.0.0.1:4001");
  ASSERT_FALSE(db);
  const std::string text = db.error().text();
  EXPECT_NE(text.find("cannot set the registry aside: " + platform::utf8_of(file) +
                      ": held open by another process"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace yav::transport
