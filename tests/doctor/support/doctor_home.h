// A temporary home for the doctor's tests, with small builders for every state the other
// commands leave behind: perch folders and records, spools, registry rows, pid files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/support/scratch.h"
#include "doctor/diag.h"
#include "store/git_runner.h"

namespace yav::doctor::testing {

namespace fs = std::filesystem;

/// One spool row to plant.
struct PlantedRow {
  std::string body = "hello";
  bool delivered = false;
  std::int64_t created_at = 0;  ///< 0: now
};

/// The fields of a planted perch record that the tests vary.
struct Record {
  std::string pid = "0";  ///< JSON text: a number or "\"BUSY\""
  std::string state = "listener";
  std::string session = "sid";
  std::optional<std::string> parent_id;
  std::optional<std::uint32_t> parent_pid;
};

class DoctorHome : public ::testing::Test {
 protected:
  DoctorHome();

  fs::path home() const { return scratch_.path() / "home"; }
  fs::path yavery() const { return home() / "yavery"; }

  /// Creates `<yavery>/<rel>` with `record` as its info.json (none when absent), and `ready`.
  fs::path perch(const std::string& rel, const std::optional<Record>& record, bool ready = false);
  /// Stores `rows` in `<dir>/spool.db`, made as the transport makes it.
  void spool(const fs::path& dir, const std::vector<PlantedRow>& rows);
  /// Runs SQL on the registry database, made as the transport makes it.
  void registry_sql(const std::string& sql);
  /// Writes `<status>/.psyche-wrapper-<self>.pid` with `text`.
  void pid_file(const std::string& self, const std::string& text);
  /// Sets the modification time of `path` `age` into the past.
  static void age(const fs::path& path, std::chrono::seconds age);

  /// Every path under the home, relative, sorted: to show a check wrote nothing.
  std::vector<std::string> tree() const;

  /// A pid no process holds.
  static std::uint32_t dead_pid();
  /// Our own pid as JSON text: a process that runs.
  static std::string live_pid();

  yav::testing::ScratchDir scratch_;
  yav::testing::EnvGuard env_;
  store::ScopedGitLimits limits_{store::GitLimits{std::chrono::minutes(1), std::chrono::minutes(1),
                                                  std::chrono::minutes(1),
                                                  std::chrono::minutes(1)}};
};

/// Rows as comparable triples.
struct Row {
  std::string name;
  DiagStatus status;
  std::string detail;
  bool operator==(const Row&) const = default;
};
std::vector<Row> rows_of(const std::vector<DiagResult>& results);
std::vector<Row> rows_of(const DiagResult& result);
void PrintTo(const Row& row, std::ostream* os);

}  // namespace yav::doctor::testing
