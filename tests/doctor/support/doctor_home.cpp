/*
 * Builds and inspects a throwaway home for the doctor's tests. The fixture's constructor points
 * QVL_HOME, HOME and git's config lookup at the scratch directory and fixes the host name, binary
 * paths and colour setting, so everything a test plants lands under home() and yavery(). Tests
 * then plant state with perch, spool, registry_sql, pid_file and age, run the code under test, and
 * compare what it left through tree, rows_of and PrintTo.
 */
#include "doctor/support/doctor_home.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <ostream>

#include "base/program_limit.h"
#include "home/layout.h"
#include "home/support/perch_tree.h"
#include "platform/clock.h"
#include "platform/file_times.h"
#include "platform/process.h"
#include "transport/registry.h"
#include "transport/spool.h"

namespace yav::doctor::testing {

namespace {

// Parent folders are made first, so builders can plant a file at any depth; binary mode keeps the
// text byte for byte.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

DoctorHome::DoctorHome() {
  env_.set("QVL_HOME", home().string());
  env_.set("HOME", scratch_.path().string());
  // An empty global config, NOSYSTEM and the ceiling keep git from reading the user's or the
  // system's settings or finding a repository above the scratch folder.
  write(scratch_.path() / "gitconfig", "");
  env_.set("GIT_CONFIG_NOSYSTEM", "1");
  env_.set("GIT_CONFIG_GLOBAL", (scratch_.path() / "gitconfig").string());
  env_.set("GIT_CEILING_DIRECTORIES", scratch_.path().string());
  env_.set("COMPUTERNAME", "host1");
  env_.set("YAV", "/bin/yav");
  env_.set("LIVE", "/bin/yav live");
  env_.unset("NO_COLOR");
  // The doctor gives git its own short limits (500 ms to read the seed's remote): no test
  // here is about them, and a loaded machine must not decide the rows.
  env_.set(base::kProgramLimitFactorEnv, "20");
  (void)home::qvl_home();
}

fs::path DoctorHome::perch(const std::string& rel, const std::optional<Record>& record,
                           bool ready) {
  const fs::path dir = yavery() / rel;
  fs::create_directories(dir);
  if (record) {
    // The pid goes in unquoted, so it must already be JSON text: "0" gives a number, "\"BUSY\"" a
    // string. yav_id is the folder's last name, so rel "l/nested/l-w1" gives "l-w1".
    std::string text = fmt::format(
        R"({{"yav_id":"{}","started":"2026-01-01 00:00:00 PST","mode":"listen","pid":{},)"
        R"("session_id":"{}","state":"{}")",
        dir.filename().string(), record->pid, record->session, record->state);
    // Parent fields are added only when set, so a record without them has no such keys.
    if (record->parent_pid) text += fmt::format(R"(,"parent_pid":{})", *record->parent_pid);
    if (record->parent_id) text += fmt::format(R"(,"parent_id":"{}")", *record->parent_id);
    write(dir / "info.json", text + "}");
  }
  // The ready file is empty; only whether it exists matters to the tests.
  if (ready) write(dir / "ready", "");
  return dir;
}

void DoctorHome::spool(const fs::path& dir, const std::vector<PlantedRow>& rows) {
  auto db = transport::open_spool_at(dir);
  // A failed ASSERT here returns from this helper, not from the test, which then goes on.
  ASSERT_TRUE(db.has_value());
  for (const auto& row : rows) {
    auto st = db->prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
        "VALUES ('x', ?1, ?2, 0, ?3, 0)");
    ASSERT_TRUE(st.has_value());
    (void)st->bind_text(1, row.body);
    (void)st->bind_int64(2, row.created_at == 0 ? platform::unix_now() : row.created_at);
    (void)st->bind_int64(3, row.delivered ? 1 : 0);
    ASSERT_TRUE(st->run().has_value());
  }
}

void DoctorHome::registry_sql(const std::string& sql) {
  auto db = transport::open_registry(yavery());
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(db->exec(sql.c_str()).has_value()) << sql;
}

void DoctorHome::pid_file(const std::string& self, const std::string& text) {
  write(home() / "status" / (".psyche-wrapper-" + self + ".pid"), text);
}

void DoctorHome::age(const fs::path& path, std::chrono::seconds age) {
  const auto when =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - age);
  ASSERT_TRUE(platform::set_modified_time(path, when));
}

std::vector<std::string> DoctorHome::tree() const {
  std::vector<std::string> out;
  // Folders are listed along with files, and sorting makes the result independent of the order the
  // directory walk returns.
  for (auto it = fs::recursive_directory_iterator(home()); it != fs::recursive_directory_iterator();
       ++it) {
    out.push_back(fs::relative(it->path(), home()).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::uint32_t DoctorHome::dead_pid() {
  return yav::testing::reaped_child_pid();
}

std::string DoctorHome::live_pid() {
  return std::to_string(platform::current_pid());
}

std::vector<Row> rows_of(const std::vector<DiagResult>& results) {
  std::vector<Row> out;
  for (const auto& r : results) out.push_back({r.name, r.status, r.detail});
  return out;
}

std::vector<Row> rows_of(const DiagResult& result) {
  return rows_of(std::vector<DiagResult>{result});
}

void PrintTo(const Row& row, std::ostream* os) {
  *os << "{" << row.name << ", " << status_text(row.status) << ", " << row.detail << "}";
}

}  // namespace yav::doctor::testing
