// A Self perch record whose `cwd` names a directory, for the project lookups.
#pragma once

#include <filesystem>
#include <string>

#include "base/perch_record.h"
#include "store/support/store_fixture.h"

namespace yav::commune::testing {

inline void write_self_perch(const std::filesystem::path& home, const std::string& id,
                             const std::filesystem::path& cwd) {
  auto info =
      base::InfoJson::make(id, "live", 1, "", base::PerchState::Live, std::nullopt, cwd.string());
  store::testing::write_file(home / "yavery" / id / "info.json", base::write_info_json(info));
}

}  // namespace yav::commune::testing
