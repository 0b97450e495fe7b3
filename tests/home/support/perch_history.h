// A perch record in a temporary home, for the tests of the project history kept in it.
#pragma once

#include <string>

#include "base/json.h"
#include "perch_tree.h"

namespace yav::testing {

/// A home with the perch `alpha`, whose record the test writes and reads back.
class PerchHistoryFixture : public HomeTest {
 protected:
  fs::path record() const { return yavery() / "alpha" / "info.json"; }
  void make_record(const std::string& text) {
    fs::create_directories(record().parent_path());
    spit(record(), text);
  }
  yav::base::Json history() { return yav::base::Json::parse(*slurp(record()))["project_history"]; }
};

/// A listener's record with a key this version does not know.
inline const std::string kHistoryRecord =
    R"({"yav_id":"alpha","started":"s","mode":"listen","pid":12,"session_id":"x",)"
    R"("state":"live","future_key":{"b":1,"a":2}})";

}  // namespace yav::testing
