// The fixture of the spool's tests and of its settlement's, and statements run straight on
// a spool.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "transport/spool.h"
#include "transport/support/transport_fixture.h"

namespace yav::transport::testing {

/// Runs one statement on the spool of `perch` and returns the first column of each row.
inline std::vector<std::string> query(const std::filesystem::path& perch, const std::string& sql) {
  auto db = open_spool_at(perch);
  EXPECT_TRUE(db.has_value());
  auto st = db->prepare(sql);
  EXPECT_TRUE(st.has_value()) << sql;
  std::vector<std::string> out;
  while (st->step().value_or(false)) {
    out.push_back(st->column_type(0) == SQLITE_INTEGER ? std::to_string(st->column_int64(0))
                                                       : st->column_bytes(0));
  }
  return out;
}

inline void exec(const std::filesystem::path& perch, const std::string& sql) {
  auto db = open_spool_at(perch);
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(sql.c_str()).has_value()) << sql;
}

class SpoolTest : public HomeTest {
 protected:
  std::filesystem::path alpha() const { return yavery() / "alpha"; }
};

}  // namespace yav::transport::testing
