// Each doctor check on a small home holding the states the other commands leave behind:
// the rows it gives as (name, status, detail), what --fix repairs, and that a second run is
// clean of what it repaired.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "base/shell_command.h"
#include "doctor/doctor.h"
#include "doctor/home_checks.h"
#include "doctor/leftover_checks.h"
#include "doctor/perch_scan.h"
#include "doctor/store_checks.h"
#include "doctor/support/doctor_home.h"
#include "doctor/transport_checks.h"
#include "home/layout.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/path_lock.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/socket.h"
#include "platform/utf8_path.h"
#include "store/worktree.h"
#include "transport/sqlite_db.h"
#include "transport/support/helper_process.h"
#include "transport/support/transport_fixture.h"

namespace yav::doctor::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
constexpr auto Pass = DiagStatus::Pass;
constexpr auto Warn = DiagStatus::Warn;
constexpr auto Fail = DiagStatus::Fail;

// Creates the parent folders first; binary mode writes the text byte for byte, with no newline
// translation.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// symlink_status looks at the entry itself, so a dangling link counts as present; the error_code
// form does not throw, and on failure the status reads as not found.
bool is_present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The pid is kept as text so that non-numeric pids such as "\"BUSY\"" can be planted; the state
// defaults to listener.
Record rec(std::string pid, std::string state = "listener") {
  Record r;
  r.pid = std::move(pid);
  r.state = std::move(state);
  return r;
}

// Returns the record with parent set as its parent_id.
Record with_parent(Record r, std::string parent) {
  r.parent_id = std::move(parent);
  return r;
}

using Doctor = DoctorHome;

// The read-only run leaves the tree exactly as it was, and a --fix run finds nothing to repair, so
// it gives the same twelve rows: eleven pass and only sync warns.
TEST_F(Doctor, AFreshHomeGivesTheBaselineRowsAndIsLeftAsItWas) {
  const auto before = tree();
  const DoctorResult result = doctor_result(false);
  std::vector<DoctorRow> expected = {
      {"qvl layout", "pass", "all subdirectories present at " + home().string()},
      {"env vars", "pass", "$YAV and $LIVE both set"},
      {"stale perches", "pass", "0 active, 0 stale"},
      {"orphan dirs", "pass", "no orphan perch directories detected"},
      {"registry", "pass", "no registry database (normal if never used TCP)"},
      {"pid files", "pass", "0 wrapper pid files, all alive"},
      {"spool capacity", "pass", "all spools within limits"},
      {"tracked", "pass", "not yet initialized (will auto-init on first commune/signoff)"},
      {"sync", "warn", "not configured — run /psyche-sync-setup to enable cross-machine sync"},
      {"duplicate perches", "pass", "no flat+nested duplicates detected"},
      {"orphan psyches", "pass", "all psyche perches have a present parent Self"},
      {"orphan workers", "pass", "no orphan worker perches detected"}};
  EXPECT_EQ(result.rows, expected);
  EXPECT_EQ(result.pass, 11u);
  EXPECT_EQ(result.warn, 1u);
  EXPECT_EQ(result.fail, 0u);
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(doctor_result(true).rows, expected);
}

TEST_F(Doctor, LayoutNamesWhatIsMissingAndAcceptsAFileInPlaceOfAFolder) {
  fs::remove_all(home() / "pulses");
  EXPECT_EQ(rows_of(check_home_layout()),
            (std::vector<Row>{{"qvl layout", Fail, "missing: pulses"}}));
  // A plain file in place of the pulses folder passes the layout check.
  write_text(home() / "pulses", "");
  EXPECT_EQ(check_home_layout().status, Pass);
}

TEST_F(Doctor, EnvVarsNamesTheMissingOnes) {
  // An empty $YAV is not reported; only the unset $LIVE is.
  env_.set("YAV", "");
  env_.unset("LIVE");
  EXPECT_EQ(
      rows_of(check_env_vars()),
      (std::vector<Row>{{"env vars", Warn,
                         "missing: $LIVE (restart Claude Code to re-run the SessionStart hook)"}}));
  // With both unset, they are listed in one row, $YAV first.
  env_.unset("YAV");
  EXPECT_EQ(check_env_vars().detail,
            "missing: $YAV, $LIVE (restart Claude Code to re-run the SessionStart hook)");
}

TEST_F(Doctor, StalePerchesLoseOnlyTheirReadyFileAndThenShowAsOffline) {
  const std::string dead = std::to_string(dead_pid());
  // Perches planted with true carry a ready file, as the gone/ready check below shows.
  perch("alive", rec(live_pid()), true);
  perch("busy", rec("\"BUSY\""), true);
  Record kid = rec(dead);
  // kid's own pid is dead, but its parent_pid is this test process, so it is not stale.
  kid.parent_pid = platform::current_pid();
  perch("kid", kid, true);
  perch("gone", rec(dead), true);
  perch("off", rec(dead));
  perch("cap", rec(dead, "capsule"));
  perch("a", rec(dead, "live"));
  // a-psyche is dead and has a ready file, but it is not stale while a's wrapper pid file names a
  // running process.
  perch("a/nested/a-psyche", with_parent(rec(dead, "psyche"), "a"), true);
  perch("a/nested/a-w1", with_parent(rec("0", "working"), "a"));
  pid_file("a", live_pid());
  // This spool shows that --fix leaves gone's messages in place.
  spool(yavery() / "gone", {{"kept"}});

  // A non-numeric pid counts as dead; off and cap, which have no ready file, are not stale. Rows
  // come sorted by id.
  EXPECT_EQ(rows_of(check_stale_perches(false)),
            (std::vector<Row>{{"perch:busy", Warn, "stale (pid + parent_pid dead)"},
                              {"perch:gone", Warn, "stale (pid + parent_pid dead)"}}));
  // cap (a capsule) and a-w1 (a working perch) never appear, and busy appears only once its ready
  // file is gone.
  EXPECT_EQ(rows_of(check_offline_perches()),
            (std::vector<Row>{{"perch:a", Warn, "OFFLINE self perch (persists per D-05)"},
                              {"perch:a-psyche", Warn, "OFFLINE psyche perch (persists per D-05)"},
                              {"perch:gone", Warn, "OFFLINE self perch (persists per D-05)"},
                              {"perch:kid", Warn, "OFFLINE self perch (persists per D-05)"},
                              {"perch:off", Warn, "OFFLINE self perch (persists per D-05)"}}));

  // --fix removes only the ready file; info.json and the spool stay, so the perch is still known
  // and reads as offline afterwards.
  EXPECT_EQ(rows_of(check_stale_perches(true)),
            (std::vector<Row>{{"perch:busy", Warn, "stale -- removed ready file"},
                              {"perch:gone", Warn, "stale -- removed ready file"}}));
  EXPECT_FALSE(is_present(yavery() / "gone/ready"));
  EXPECT_TRUE(is_present(yavery() / "gone/info.json"));
  EXPECT_TRUE(is_present(yavery() / "gone/spool.db"));
  // The three active ones are alive, kid and a-psyche: the perches still holding ready files that
  // are not stale.
  EXPECT_EQ(rows_of(check_stale_perches(false)),
            (std::vector<Row>{{"stale perches", Pass, "3 active, 0 stale"}}));
  EXPECT_THAT(rows_of(check_offline_perches()),
              Contains(Row{"perch:busy", Warn, "OFFLINE self perch (persists per D-05)"}));

  // Once the wrapper is gone its Psyche perch is stale like any other.
  pid_file("a", dead);
  EXPECT_THAT(rows_of(check_stale_perches(false)),
              Contains(Row{"perch:a-psyche", Warn, "stale (pid + parent_pid dead)"}));
}

// Folders without a record are removed, but never with a message waiting in them. Messages
// for an id that has no perch wait in a folder of nothing but a spool: they are named for what
// they are (at once, grace or not), with how to read them; once read, the folder is a
// left-over spool. A folder with more than a spool and no record is still an orphan.
TEST_F(Doctor, OrphanDirsAreRemovedButNeverWithMessagesWaitingInThem) {
  // Two minutes back is past the grace: old is reported, while young, made just now, is not.
  const auto old = std::chrono::seconds(120);
  // age backdates the folder that perch returns; a nullopt record plants the folder with no
  // record.
  age(perch("old", std::nullopt), old);
  // A message sent to an id before its first listener waits in such a folder.
  fs::create_directories(yavery() / "mail");
  spool(yavery() / "mail", {{"for mail"}});
  age(yavery() / "mail", old);
  fs::create_directories(yavery() / "young-mail");
  // young-mail is never aged, yet its messages are reported at once.
  spool(yavery() / "young-mail", {{"one"}, {"two"}});
  fs::create_directories(yavery() / "spent");
  // spent's only row is delivered, so its folder is a left-over spool rather than a message
  // folder.
  spool(yavery() / "spent", {{"read", true}});
  age(yavery() / "spent", old);
  // A perch whose record went: its spool is no message folder.
  perch("broken", std::nullopt, true);
  spool(yavery() / "broken", {{"for broken"}});
  age(yavery() / "broken", old);
  perch("young", std::nullopt);
  // holder has no record of its own but holds a nested perch that has one, and it is not reported
  // even though it is aged.
  perch("holder/nested/child", rec("0"));
  age(yavery() / "holder", old);
  // p has a record; its nested n1 and n2 do not, so both are nested orphans, n1 with a ready file
  // and n2 without.
  perch("p", rec("0"));
  perch("p/nested/n1", std::nullopt, true);
  age(yavery() / "p/nested/n1", old);
  age(perch("p/nested/n2", std::nullopt), old);

  // How to read them, and the perch that leaves.
  const auto read_with = [](const std::string& id) {
    // The hint names this program's own path, with quoted poll and stop commands, worded the way
    // the check words it.
    const auto program = platform::program_to_start();
    return base::shell_command(program, {"poll", id, "--once"}) + "`, which leaves a perch " + id +
           " behind: `list` shows it live though nothing of it runs, until `" +
           base::shell_command(program, {"stop", id}) + "` takes it offline";
  };
  const std::vector<Row> report = {
      {"perch:broken", Warn, "orphan top-level dir holding 1 undelivered message(s) -- kept"},
      {"messages:mail", Warn,
       "1 message(s) wait for mail, which has no perch -- kept (read them with `" +
           read_with("mail") + ")"},
      {"perch:old", Warn, "orphan top-level dir (pass --fix to GC)"},
      {"perch:n1", Warn, "orphan nested perch (pass --fix to GC)"},
      {"perch:n2", Warn, "orphan nested perch (pass --fix to GC)"},
      {"messages:spent", Warn,
       "left-over spool: no message waits for spent, which has no perch (pass --fix to GC)"},
      {"messages:young-mail", Warn,
       "2 message(s) wait for young-mail, which has no perch -- kept (read them with `" +
           read_with("young-mail") + ")"}};
  // Rows are ordered by top-level folder; broken, mail and young-mail are reported as holding
  // messages and are kept, while old, n1, n2 and spent are offered to --fix.
  EXPECT_EQ(rows_of(check_orphan_dirs(false)), report);

  ::testing::internal::CaptureStderr();
  // Stderr is captured to check the cleanup lines that --fix prints in cyan, one for each folder
  // it touched.
  const auto fixed = rows_of(check_orphan_dirs(true));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Folders holding undelivered messages keep their rows unchanged; the top-level orphan and the
  // spent spool are removed whole, while nested orphans only lose their ready file.
  EXPECT_EQ(fixed, (std::vector<Row>{
                       report[0],
                       report[1],
                       {"perch:old", Warn, "cleaned (top-level orphan removed)"},
                       {"perch:n1", Warn, "soft-cleaned (nested — preserved info.json/spool.db)"},
                       // Nothing to remove: reported all the same.
                       {"perch:n2", Warn, "soft-cleaned (nested — preserved info.json/spool.db)"},
                       {"messages:spent", Warn, "cleaned (left-over spool removed)"},
                       report[6]}));
  EXPECT_EQ(err,
            "\x1b[36m✖ CLEANED:old (orphan top-level — dir removed)\x1b[0m\n"
            "\x1b[36m✖ SOFT-CLEANED:n1 (nested orphan — data preserved)\x1b[0m\n"
            "\x1b[36m✖ SOFT-CLEANED:n2 (nested orphan — data preserved)\x1b[0m\n"
            "\x1b[36m✖ CLEANED:spent (left-over spool — dir removed)\x1b[0m\n");
  EXPECT_FALSE(is_present(yavery() / "old"));
  EXPECT_FALSE(is_present(yavery() / "spent"));
  for (const char* kept : {"mail", "young-mail", "broken"}) {
    EXPECT_TRUE(is_present(yavery() / kept / "spool.db")) << kept;
  }
  // Soft-cleaning took n1's ready file but left the folder itself.
  EXPECT_FALSE(is_present(yavery() / "p/nested/n1/ready"));

  // A second --fix run still reports the kept folders but no longer names the ones it removed.
  const auto again = rows_of(check_orphan_dirs(true));
  for (const auto& kept : {report[0], report[1], report[6]}) EXPECT_THAT(again, Contains(kept));
  for (const auto& row : again) {
    EXPECT_TRUE(row.name != "perch:old" && row.name != "messages:spent") << row.name;
  }
}

// A folder within the grace is neither reported nor removed, even with --fix; the pass row only
// counts it.
TEST_F(Doctor, OrphanDirsWithinTheGraceAreCountedAsSpared) {
  perch("young", std::nullopt);
  EXPECT_EQ(rows_of(check_orphan_dirs(true)),
            (std::vector<Row>{{"orphan dirs", Pass,
                               "no orphan perch directories detected (1 candidate(s) within grace "
                               "or wrapper-protected)"}}));
  EXPECT_TRUE(is_present(yavery() / "young"));
}

TEST_F(Doctor, RegistryStatesFromMissingToBroken) {
  EXPECT_EQ(check_registry(false).detail, "no registry database (normal if never used TCP)");
  // An empty file is a registry without an agents table, which still passes.
  write_text(yavery() / ".registry", "");
  EXPECT_EQ(rows_of(check_registry(false)),
            (std::vector<Row>{{"registry", Pass, "empty registry (no agents table)"}}));
  fs::remove(yavery() / ".registry");
  // Running any statement through registry_sql leaves a database whose agents table is empty, as
  // the no-entries row shows.
  registry_sql("SELECT 1");
  EXPECT_EQ(rows_of(check_registry(false)), (std::vector<Row>{{"registry", Pass, "no entries"}}));
  fs::remove(yavery() / ".registry");
  // What no listener can use as its own is left in place, --fix or not; the row says that the
  // next listener sets it aside.
  const std::string next = "; the next listener sets the file aside";
  const std::string file = (yavery() / ".registry").string();
  // Each case plants one unusable registry; the detail it should produce ends with the set-aside
  // note.
  struct Case {
    std::function<void()> plant;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {[&] { write_text(yavery() / ".registry", std::string(4096, 'x')); },
       "cannot read registry: file is not a database" + next},
      {[&] { fs::create_directories(yavery() / ".registry"); },
       "cannot open registry: " + file + " is not a regular file" + next},
      {[&] { registry_sql("DROP TABLE agents; CREATE TABLE agents (name TEXT, port INTEGER)"); },
       "cannot read registry: no such column: id" + next},
      {[&] { registry_sql("CREATE TABLE notes (text TEXT)"); },
       "cannot use registry: it holds the table notes, which yav does not make" + next},
  };
  // For every case the row fails the same way with and without --fix, and the tree is unchanged,
  // so nothing is repaired or moved.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    fs::remove_all(yavery() / ".registry");
    c.plant();
    const auto before = tree();
    for (bool fix : {false, true}) {
      EXPECT_EQ(rows_of(check_registry(fix)), (std::vector<Row>{{"registry", Fail, c.detail}}));
    }
    EXPECT_EQ(tree(), before);
  }
}

TEST_F(Doctor, ABusyRegistryGivesAClearRowInsteadOfAWait) {
  registry_sql("SELECT 1");
  // A second connection takes an exclusive lock inside an open transaction and holds it while the
  // check runs.
  auto holder = transport::Database::open(yavery() / ".registry", false, 100);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(holder
                  ->exec("PRAGMA journal_mode=DELETE; PRAGMA locking_mode=EXCLUSIVE; "
                         "BEGIN EXCLUSIVE; INSERT INTO agents VALUES ('x','127.0.0.1:1',1,'');")
                  .has_value());
  // The locked database gives a Warn row rather than a wait or a Fail.
  const DiagResult row = check_registry(false);
  EXPECT_EQ(row.status, Warn);
  EXPECT_THAT(row.detail, HasSubstr("registry busy, not checked"));
}

// A listener as the program runs one, so far as the doctor can tell: this test program
// started again as `poll <id>`, on a loopback port whose address it writes to the file named
// by its argument; it takes (and drops) connections until it is ended.
const transport::testing::HelperRegistration kListener(
    "listener", [](const transport::testing::HelperArgs& args) {
      // A failed bind ends the helper with status 1 and leaves the address file empty.
      auto listener = platform::TcpListener::bind_loopback(16);
      if (!listener) return 1;
      // The address is written only after the port is bound, so a non-empty file means the
      // listener is up.
      transport::testing::spit(platform::path_from_utf8(args.at(0)), listener->address());
      // The accept runs with a one-minute timeout inside a loop that never returns; its result is
      // discarded, so connections are taken and dropped.
      for (;;) (void)listener->accept_for(std::chrono::minutes(1));
    });

// A started helper: its process handle, the address it wrote and its pid, which the registry rows
// are built from.
struct RunningListener {
  std::unique_ptr<transport::testing::HelperProcess> process;
  std::string address;
  std::uint32_t pid = 0;
};

// Starts the listener helper as `poll <id>` and waits up to sixty seconds for its address file to
// fill; EXPECT_TRUE lets the test go on with an empty address if the file never fills.
RunningListener start_listener(const fs::path& scratch, const std::string& id) {
  const fs::path file = scratch / ("address-" + id);
  RunningListener l;
  l.process = std::make_unique<transport::testing::HelperProcess>(
      "listener", transport::testing::HelperArgs{platform::utf8_of(file)},
      std::vector<std::string>{"poll", id});
  EXPECT_TRUE(transport::testing::wait_until(
      [&] { return !transport::testing::slurp(file).empty(); }, std::chrono::seconds(60)));
  l.address = transport::testing::slurp(file);
  l.pid = l.process->pid();
  return l;
}

TEST_F(Doctor, RegistryProbesEveryRowAndFixRemovesOnlyRowsWhoseProcessIsGone) {
  const RunningListener live = start_listener(scratch_.path(), "live");
  std::string closed;
  {
    // Binding and then dropping a listener inside this scope leaves an address that nobody answers
    // on.
    auto gone = platform::TcpListener::bind_loopback(1);
    ASSERT_TRUE(gone.has_value());
    closed = gone->address();
  }
  // Listeners of their ids whose rows name a port that does not answer.
  const RunningListener closed_one = start_listener(scratch_.path(), "closed");
  const RunningListener junk = start_listener(scratch_.path(), "junk");
  const RunningListener far = start_listener(scratch_.path(), "far");
  // Five rows: live is the running listener's own; dead names a pid that is gone; closed, junk and
  // far pair a running listener of that id with the dropped port, an unparsable address and a
  // non-loopback one.
  registry_sql(
      fmt::format("INSERT INTO agents VALUES ('live','{}',{},''),('dead','127.0.0.1:1',{},''),"
                  "('closed','{}',{},''),('junk','nonsense',{},''),('far','10.1.2.3:80',{},'')",
                  live.address, live.pid, dead_pid(), closed, closed_one.pid, junk.pid, far.pid));
  // Only live answers; the other four are stale.
  EXPECT_EQ(rows_of(check_registry(false)),
            (std::vector<Row>{{"registry", Warn, "1 alive, 4 stale"}}));
  // The row keeps its fixed words; what was kept goes to the line below it.
  const DiagResult fixed = check_registry(true);
  EXPECT_EQ(rows_of(fixed), (std::vector<Row>{{"registry", Warn, "1 alive, 4 stale -- cleaned"}}));
  // Of the four, only the dead pid's row is removed; the three whose listener process still runs
  // are kept.
  EXPECT_EQ(fixed.note,
            "removed 1 dead row(s); 3 kept: its process runs but its port did not answer");
  // A later read-only run therefore counts the three kept rows as stale.
  EXPECT_EQ(check_registry(false).detail, "1 alive, 3 stale");

  // With live alone, the row passes.
  registry_sql("DELETE FROM agents WHERE id <> 'live'");
  EXPECT_EQ(rows_of(check_registry(false)),
            (std::vector<Row>{{"registry", Pass, "1 entries, all healthy"}}));
  registry_sql(fmt::format("INSERT INTO agents VALUES ('dead','127.0.0.1:1',{},'')", dead_pid()));
  // A dead row beside a healthy one is removed on --fix.
  EXPECT_EQ(check_registry(true), warn("registry", "1 alive, 1 stale -- cleaned"));
}

// A row counts as its listener's only when a sender would take it for that: a live process
// whose port answers is not enough. No row is connected to before that is known; a row of a
// process seen to be no listener of its id goes under --fix, one that cannot be told stays.
TEST_F(Doctor, ARegistryRowIsAliveOnlyWhenItsProcessIsTheListenerOfItsId) {
  const RunningListener alice = start_listener(scratch_.path(), "alice");
  auto bait = platform::TcpListener::bind_loopback(16);
  ASSERT_TRUE(bait.has_value());
  // "reused" names alice's listener under another id; "bait" another id's port in a process
  // that is no listener of it; "me" this test, a process the doctor cannot tell, as it
  // cannot tell another user's or a hidden one.
  registry_sql(
      fmt::format("INSERT INTO agents VALUES ('alice','{0}',{1},''),('reused','{0}',{1},''),"
                  "('bait','{2}',{1},''),('me','{2}',{3},'')",
                  alice.address, alice.pid, bait->address(), live_pid()));
  // me is kept under --fix because its process cannot be told apart; reused and bait, whose
  // process is seen to be alice's listener, are removed.
  const std::string cannot_see = "its process cannot be seen (another user's, or hidden): me";
  const DiagResult checked = check_registry(false);
  EXPECT_EQ(rows_of(checked), (std::vector<Row>{{"registry", Warn, "1 alive, 3 stale"}}));
  EXPECT_EQ(checked.note, "1 cannot be told: " + cannot_see);
  const DiagResult fixed = check_registry(true);
  EXPECT_EQ(rows_of(fixed), (std::vector<Row>{{"registry", Warn, "1 alive, 3 stale -- cleaned"}}));
  EXPECT_EQ(fixed.note, "removed 2 dead row(s); 1 kept: " + cannot_see);
  // accept_now returns at once; an empty inner value means no connection was waiting on bait's
  // port, so the doctor never probed it.
  auto connected = bait->accept_now();
  ASSERT_TRUE(connected.has_value());
  EXPECT_FALSE(connected->has_value()) << "the doctor connected to a row it could not place";
  // Afterwards only alice and me are left, with alice alive and me stale.
  EXPECT_EQ(rows_of(check_registry(false)),
            (std::vector<Row>{{"registry", Warn, "1 alive, 1 stale"}}));
}

TEST_F(Doctor, PidFilesOfCrashedWrappersAreReportedAndRemoved) {
  const std::uint32_t dead = dead_pid();
  // A leading space, a plus sign and a trailing newline still parse as a pid, so a counts as
  // alive.
  pid_file("a", " +" + live_pid() + "\n");
  pid_file("b", std::to_string(dead));
  // An empty id still names a file, .psyche-wrapper-.pid, which is checked like the rest.
  pid_file("", std::to_string(dead));
  // Unparsable contents (letters, a negative number, nothing) are neither reported nor counted,
  // and c's file survives --fix.
  pid_file("c", "abc");
  pid_file("d", "-5");
  pid_file("e", "");
  // A status JSON file beside the pid files is not counted as one.
  write_text(home() / "status/a.json", "{}");
  const std::vector<Row> report = {
      {"pid:.psyche-wrapper-.pid", Warn, fmt::format("dead pid {}", dead)},
      {"pid:.psyche-wrapper-b.pid", Warn, fmt::format("dead pid {}", dead)}};
  EXPECT_EQ(rows_of(check_pid_files(false)), report);
  EXPECT_EQ(
      rows_of(check_pid_files(true)),
      (std::vector<Row>{{report[0].name, Warn, fmt::format("dead pid {} -- removed", dead)},
                        {report[1].name, Warn, fmt::format("dead pid {} -- removed", dead)}}));
  EXPECT_FALSE(is_present(home() / "status/.psyche-wrapper-b.pid"));
  EXPECT_TRUE(is_present(home() / "status/.psyche-wrapper-c.pid"));
  // Only a is still counted, so the pass row reads one file.
  EXPECT_EQ(rows_of(check_pid_files(false)),
            (std::vector<Row>{{"pid files", Pass, "1 wrapper pid files, all alive"}}));
}

TEST_F(Doctor, APsycheWhoseFirstTurnFailedIsReportedWithItsWrapper) {
  const std::uint32_t dead = dead_pid();
  pid_file("a", live_pid());
  pid_file("b", std::to_string(dead));
  // The file's text becomes the reason, and an empty file gives unknown; the row appears whether
  // the wrapper runs (a) or not (b), and psyche rows come before pid rows.
  write_text(home() / "yavery/a/nested/a-psyche/first-turn-failed", "claude: No such file\n");
  write_text(home() / "yavery/b/nested/b-psyche/first-turn-failed", "");
  EXPECT_EQ(rows_of(check_pid_files(false)),
            (std::vector<Row>{
                {"psyche:a-psyche", Warn,
                 "the Psyche cannot run: its first turn failed: claude: No such file"},
                {"psyche:b-psyche", Warn, "the Psyche cannot run: its first turn failed: unknown"},
                {"pid:.psyche-wrapper-b.pid", Warn, fmt::format("dead pid {}", dead)}}));
}

TEST_F(Doctor, SpoolCapacityReadsWithoutWritingAndFixDropsOnlyOldDeliveredRows) {
  // Makes n identical rows with the text "x"; delivered and at set the delivery flag and time for
  // all of them.
  auto rows = [](int n, bool delivered = false, std::int64_t at = 0) {
    return std::vector<PlantedRow>(static_cast<std::size_t>(n), PlantedRow{"x", delivered, at});
  };
  // 101 rows warn while 100 do not, and 512001 bytes warn while 512000 do not: each limit is
  // crossed only when strictly exceeded.
  spool(perch("many", rec("0")), rows(101));
  spool(perch("hundred", rec("0")), rows(100));
  // 512001 bytes show as 500KB, the size divided by 1024 and rounded down.
  spool(perch("big", rec("0")), {{std::string(512001, 'b')}});
  spool(perch("exact", rec("0")), {{std::string(512000, 'e')}});
  const std::int64_t eight_days_ago = platform::unix_now() - 8 * 24 * 3600;
  // 150 delivered rows dated eight days back, plus one undelivered row and one delivered row
  // planted without a time.
  auto old = rows(150, true, eight_days_ago);
  old.push_back({"waiting"});
  old.push_back({"recent", true});
  spool(perch("old", rec("0")), old);
  // A flat Psyche perch spools under its Self's nested folder, which does not exist here:
  // the check must not make it (a later run would call it an orphan).
  perch("solo-psyche", rec("0", "psyche"));
  perch("quiet", rec("0"));

  const auto before = tree();
  const std::vector<Row> report = {
      {"spool:big", Warn, "1 messages, 500KB -- consider draining"},
      {"spool:many", Warn, "101 messages, 0KB -- consider draining"},
      {"spool:old", Warn,
       "152 messages, 0KB -- consider draining (150 delivered row(s) older than 7 days: pass "
       "--fix to remove them)"}};
  // Only the old spool's row names the removable rows; the 150 delivered rows older than seven
  // days are counted but not removed without --fix.
  EXPECT_EQ(rows_of(check_spool_capacity(false)), report);
  EXPECT_EQ(tree(), before);

  EXPECT_EQ(rows_of(check_spool_capacity(true)),
            (std::vector<Row>{report[0],
                              report[1],
                              {"spool:old", Warn,
                               "152 messages, 0KB -- consider draining -- removed 150 delivered "
                               "row(s) older than 7 days"}}));
  // After --fix the spool keeps its undelivered row and the delivered row planted without a time:
  // 2 rows, 1 of them undelivered.
  auto facts = read_spool_facts(yavery() / "old");
  ASSERT_TRUE(facts && *facts);
  EXPECT_EQ((*facts)->rows, 2);
  EXPECT_EQ((*facts)->undelivered, 1);
  // With 2 rows left, the old spool falls back within the limits and its row disappears.
  EXPECT_EQ(rows_of(check_spool_capacity(false)), (std::vector<Row>{report[0], report[1]}));
}

TEST_F(Doctor, HistoryStoreRowsAndThePruneOfAnOrphanWorktree) {
  // web gets one untracked file, and gone's worktree folder is deleted while the store still lists
  // it.
  ASSERT_TRUE(store::ensure_agent_worktree("alpha").has_value());
  auto web = store::ensure_project_worktree("web");
  ASSERT_TRUE(web.has_value());
  write_text(*web / "notes.md", "untracked");
  auto gone = store::ensure_agent_worktree("gone");
  ASSERT_TRUE(gone.has_value());
  fs::remove_all(*gone);

  // The seed row comes first, then one row per worktree naming its branch and state; a single
  // untracked file counts as 1 modified.
  const auto rows = rows_of(check_tracked_layout(false));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(
      rows.front(),
      (Row{"tracked", Pass, "seed initialized at " + (home() / "psyches/tracked/seed").string()}));
  EXPECT_THAT(rows, Contains(Row{"tracked:agent:alpha", Pass, "alpha → a-alpha → clean"}));
  EXPECT_THAT(rows, Contains(Row{"tracked:project:web", Warn, "web → p-web → dirty (1 modified)"}));
  const Row orphan{"tracked", Warn, "orphan worktree at seed/worktrees/gone (run --fix to prune)"};
  EXPECT_THAT(rows, Contains(orphan));

  // --fix prunes the listed worktree whose folder is gone, and the next run no longer reports it.
  EXPECT_EQ(rows_of(check_tracked_layout(true)).back(),
            (Row{"tracked", Pass, "pruned 1 orphan worktree(s)"}));
  EXPECT_THAT(rows_of(check_tracked_layout(false)), Not(Contains(orphan)));
}

// An echo commune that was killed leaves its excerpt file; one whose run still holds it, or
// that was only just created, is not a leftover.
TEST_F(Doctor, LeftoverEchoInputFilesAreReportedAndRemovedByFix) {
  // Three echo-input files: left is aged an hour and unheld, the second is aged but held by
  // create_locked_file, and young is fresh.
  const fs::path left = home::echo_input_path(1000);
  write_text(left, "{}\n");
  auto held = platform::create_locked_file(home::echo_input_path(1001));
  ASSERT_TRUE(held);
  const fs::path young = home::echo_input_path(1002);
  write_text(young, "{}\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(left, old);
  fs::last_write_time(home::echo_input_path(1001), old);

  const Row found{"tracked", Warn,
                  "1 echo-input file(s) left by a stopped echo commune (run --fix to remove)"};
  // Only left is counted, and it is reported on the last tracked row.
  EXPECT_EQ(rows_of(check_tracked_layout(false)).back(), found);
  EXPECT_TRUE(is_present(left));
  // --fix removes left and spares both the held file and the young one.
  EXPECT_EQ(rows_of(check_tracked_layout(true)).back(),
            (Row{"tracked", Pass, "removed 1 leftover echo-input file(s)"}));
  EXPECT_FALSE(is_present(left));
  EXPECT_TRUE(is_present(home::echo_input_path(1001)));
  EXPECT_TRUE(is_present(young));
  EXPECT_THAT(rows_of(check_tracked_layout(false)), Not(Contains(found)));
}

// A program planted in the store's own git configuration stops every store commit; the
// doctor says which key in which file.
TEST_F(Doctor, AProgramPlantedInTheStoresConfigurationFailsTheStoreCheck) {
  ASSERT_TRUE(store::ensure_agent_worktree("alpha").has_value());
  const fs::path seed = home() / "psyches/tracked/seed";
  // Sets a clean filter in the seed's own git config; the check names the key and the config file
  // in its first row, which fails.
  ASSERT_TRUE(platform::run_captured({.argv = {"git", "-C", seed.string(), "config",
                                               "filter.x.clean", "touch /tmp/never"},
                                      .cwd = {},
                                      .env = {},
                                      .clear_env = false,
                                      .stdin_data = {},
                                      .timeout = std::chrono::minutes(1)})
                  ->success());
  const auto rows = rows_of(check_tracked_layout(false));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().name, "tracked");
  EXPECT_EQ(rows.front().status, Fail);
  EXPECT_THAT(rows.front().detail, HasSubstr("sets filter.x.clean (in config)"));
}

TEST_F(Doctor, WithoutGitTheStoreGivesOneFailingRow) {
  fs::create_directories(scratch_.path() / "empty-bin");
  // A PATH holding only an empty folder leaves git unfindable; even with --fix, the check gives
  // just one Fail row.
  env_.set("PATH", (scratch_.path() / "empty-bin").string());
  EXPECT_EQ(rows_of(check_tracked_layout(true)),
            (std::vector<Row>{{"tracked", Fail,
                               "git missing -- tracked-dir not versioned (commune/signoff still "
                               "functional)"}}));
}

// settings is the JSON text of the sync object, or nullptr for no settings file at all; rows holds
// what check_sync_status should give.
struct SyncCase {
  const char* settings;  // the "sync" object
  std::vector<Row> rows;
};

TEST_F(Doctor, SyncRowsFollowTheSettings) {
  // A home whose own path holds the word "agents": the scope comes from the worktree's folder.
  env_.set("QVL_HOME", (scratch_.path() / "agents/home").string());
  const fs::path tracked = home::psyche_dir();
  // Files named .git, not real repositories, mark alpha's and web's worktrees; their folders give
  // the branch names a-alpha and p-web.
  write_text(tracked / "agents/alpha/.git", "gitdir: x");
  write_text(tracked / "projects/web/.git", "gitdir: x");
  const std::string backoff_detail =
      "last-ok=2026-05-22T09:15:00Z last-err=timeout retry-after=2099-01-01T00:00:00Z";
  const std::string not_configured =
      "not configured — run /psyche-sync-setup to enable cross-machine sync";
  // Missing values print as -, (unset) or (unknown). Two failures ending in timeout give each
  // branch a Fail row, one rejected push gives Warn, and one remote-404 gives Fail.
  const std::vector<SyncCase> cases = {
      {nullptr, {{"sync", Warn, not_configured}}},
      {R"({"state":"enabled","remote_url":"r"})",
       {{"sync", Pass, "enabled; remote=r"}, {"sync:branches", Pass, "all branches clean"}}},
      {R"({"state":"enabled"})",
       {{"sync", Pass, "enabled; remote=-"}, {"sync:branches", Pass, "all branches clean"}}},
      {R"({"state":"declined","recovered_aborts":3})",
       {{"sync", Pass, "declined — user opted out (re-run /psyche-sync-setup to override)"},
        {"sync:recovered-aborts", Warn,
         "3 stale rebase state(s) auto-recovered since last enable — persistent breakage may "
         "indicate disk/permissions issue"}}},
      {R"({"state":"remind-later"})", {{"sync", Pass, "remind-later; next prompt after (unset)"}}},
      {R"({"state":"failing"})",
       {{"sync", Fail, "FAILING ((unknown)); re-run /psyche-sync-setup if persistent"}}},
      {R"({"state":"failing","last_failure_reason":"remote-404"})",
       {{"sync", Fail,
         "FAILING (remote-404 — repo gone or never created); run /psyche-sync-setup to re-create "
         "remote"}}},
      {R"({"state":"failing","last_failure_reason":"user-disabled"})",
       {{"sync", Fail,
         "disabled by user (re-run /psyche-sync-setup without --disable to re-enable)"}}},
      {R"({"state":"enabled","remote_url":"r","consecutive_failures":2,"last_failure_reason":"timeout",
           "next_retry_after_ts":"2099-01-01T00:00:00Z","acked_ts":"2026-05-22T09:15:00Z"})",
       {{"sync", Pass, "enabled; remote=r"},
        {"sync:agent:a-alpha", Fail, backoff_detail},
        {"sync:project:p-web", Fail, backoff_detail}}},
      {R"({"state":"enabled","remote_url":"r","consecutive_failures":1,
           "last_failure_reason":"nonzero: push rejected","next_retry_after_ts":"2000-01-01T00:00:00Z"})",
       {{"sync", Pass, "enabled; remote=r"},
        {"sync:agent:a-alpha", Warn,
         "last-ok=- last-err=nonzero: push rejected retry-after=2000-01-01T00:00:00Z"},
        {"sync:project:p-web", Warn,
         "last-ok=- last-err=nonzero: push rejected retry-after=2000-01-01T00:00:00Z"}}},
      {R"({"state":"enabled","consecutive_failures":1,"last_failure_reason":"remote-404"})",
       {{"sync", Pass, "enabled; remote=-"},
        {"sync:agent:a-alpha", Fail, "last-ok=- last-err=remote-404 retry-after=-"},
        {"sync:project:p-web", Fail, "last-ok=- last-err=remote-404 retry-after=-"}}},
  };
  // Each case rewrites settings.json or deletes it, so nothing carries over from one case to the
  // next.
  for (const auto& c : cases) {
    if (c.settings) {
      // The doubled braces are fmt escapes, so the file reads {"sync":<settings>}.
      write_text(home::qvl_home() / "settings.json", fmt::format(R"({{"sync":{}}})", c.settings));
    } else {
      fs::remove(home::qvl_home() / "settings.json");
    }
    EXPECT_EQ(rows_of(check_sync_status()), c.rows) << (c.settings ? c.settings : "(none)");
  }
}

TEST_F(Doctor, ASeedWithAnOriginButNoSyncSetUpIsAPartialSetUp) {
  const fs::path seed = home::seed_path();
  fs::create_directories(seed);
  ASSERT_TRUE(platform::run_captured({.argv = {"git", "init", "-q", "--bare", seed.string()},
                                      .cwd = {},
                                      .env = {},
                                      .clear_env = false,
                                      .stdin_data = {},
                                      .timeout = std::chrono::minutes(1)})
                  ->success());
  // A bare seed repository with no origin gives no partial-setup finding.
  EXPECT_EQ(probe_partial_sync(seed), std::nullopt);
  // An origin that points nowhere, with sync still unconfigured, adds a sync:partial warning under
  // the usual not-configured row.
  ASSERT_TRUE(platform::run_captured({.argv = {"git", "-C", seed.string(), "remote", "add",
                                               "origin", (scratch_.path() / "nowhere").string()},
                                      .cwd = {},
                                      .env = {},
                                      .clear_env = false,
                                      .stdin_data = {},
                                      .timeout = std::chrono::minutes(1)})
                  ->success());
  EXPECT_EQ(rows_of(check_sync_status()),
            (std::vector<Row>{{"sync", Warn,
                               "not configured — run /psyche-sync-setup to enable cross-machine "
                               "sync"},
                              {"sync:partial", Warn,
                               "origin configured locally, remote unverified — re-run "
                               "/qvl:psyche-sync-setup to converge."}}));
}

TEST_F(Doctor, AFlatCopyIsRemovedOnlyWhenItIsProvablyTheNestedPerchesLeftover) {
  // Five Selves, four with a nested psyche and bar with a nested worker; the flat perches beside
  // them look like copies of those nested ones.
  for (const char* self : {"foo", "bar", "baz", "qux", "zed"}) perch(self, rec("0"));
  for (const char* self : {"foo", "baz", "qux", "zed"}) {
    perch(fmt::format("{0}/nested/{0}-psyche", self), with_parent(rec("0", "psyche"), self));
  }
  perch("bar/nested/bar-w1", with_parent(rec("0", "working"), "bar"));
  perch("foo-psyche", with_parent(rec("0", "psyche"), "foo"));
  perch("bar-w1", rec("0"));  // a flat perch of its own, whose id only looks nested
  // The flat baz-psyche holds an undelivered message, and the flat qux-psyche runs and has a ready
  // file.
  spool(perch("baz-psyche", with_parent(rec("0", "psyche"), "baz")), {{"undelivered"}});
  perch("qux-psyche", with_parent(rec(live_pid(), "psyche"), "qux"), true);
  perch("zed-psyche/nested/child", rec("0"));
  // Gives the flat zed-psyche folder, created as the child's ancestor, a record naming zed as its
  // parent, so the nested child is all that holds it back.
  write_text(
      yavery() / "zed-psyche/info.json",
      R"({"yav_id":"zed-psyche","started":"s","mode":"m","pid":0,"session_id":"s","state":"psyche","parent_id":"zed"})");

  const std::string base = "stale-leftover: flat duplicate of nested perch (hint: rm -rf)";
  const std::vector<Row> report = {
      {"perch:bar-w1", Warn,
       base + " (pid dead but its record does not name bar as its parent — refused hard delete: "
              "it may be a perch of its own)"},
      {"perch:baz-psyche", Warn,
       base + " (pid dead but its spool holds 1 undelivered message(s) — refused hard delete to "
              "preserve them)"},
      {"perch:foo-psyche", Warn, base + " (pid dead — pass --fix to auto-clean)"},
      {"perch:qux-psyche", Warn, base + " (pid alive — manual cleanup pending death)"},
      {"perch:zed-psyche", Warn,
       base + " (pid dead but flat path hosts non-empty nested/ — refused hard delete to preserve "
              "children)"}};
  // Each refusal names its reason; only foo-psyche, dead, parented by foo and holding no messages
  // or children, is offered to --fix.
  EXPECT_EQ(rows_of(check_flat_nested_duplicates(false)), report);
  auto fixed = report;
  // Under --fix, foo-psyche's row reads auto-cleaned and qux-psyche's row loses its note; the
  // other rows are unchanged.
  fixed[2].detail = base + " (auto-cleaned)";
  fixed[3].detail = base;
  EXPECT_EQ(rows_of(check_flat_nested_duplicates(true)), fixed);
  // Only the flat foo-psyche goes; its nested original stays.
  EXPECT_FALSE(is_present(yavery() / "foo-psyche"));
  for (const char* kept :
       {"bar-w1", "baz-psyche", "qux-psyche", "zed-psyche", "foo/nested/foo-psyche"}) {
    EXPECT_TRUE(is_present(yavery() / kept)) << kept;
  }
  // A later run reports everything except foo-psyche.
  EXPECT_EQ(rows_of(check_flat_nested_duplicates(false)),
            (std::vector<Row>{report[0], report[1], report[3], report[4]}));
}

TEST_F(Doctor, APsycheWithoutItsSelfIsAnOrphan) {
  // The psyche's record names lost as its parent, but lost has no perch record until one is
  // planted below.
  perch("lost/nested/lost-psyche", with_parent(rec("0", "psyche"), "lost"));
  EXPECT_EQ(rows_of(check_orphan_psyches()),
            (std::vector<Row>{{"perch:lost-psyche", Warn,
                               "orphan psyche lost-psyche under missing parent lost"}}));
  perch("lost", rec("0"));
  EXPECT_EQ(rows_of(check_orphan_psyches()),
            (std::vector<Row>{
                {"orphan psyches", Pass, "all psyche perches have a present parent Self"}}));
}

TEST_F(Doctor, OrphanWorkersSpareARunningSessionAndUndeliveredMessages) {
  // A worker under a Self whose pid runs is spared, even with --fix, and counted as belonging to a
  // running session.
  perch("run", rec(live_pid()), true);
  perch("run/nested/run-w1", with_parent(rec("0", "working"), "run"), true);
  EXPECT_EQ(rows_of(check_orphan_workers(true)),
            (std::vector<Row>{{"orphan workers", Pass,
                               "no orphan worker perches detected (1 of a running session)"}}));

  perch("done", rec(std::to_string(dead_pid())));
  perch("done/nested/done-w1", with_parent(rec("0", "working"), "done"), true);
  spool(perch("done/nested/done-w2", with_parent(rec("0", "working"), "done")), {{"unread"}});
  // flat-w7, a flat folder with no record, counts as the third orphan worker.
  perch("flat-w7", std::nullopt);
  const std::string found =
      "3 orphan worker perches detected (cleaned at next \"$YAV\" live start or signoff)";
  EXPECT_EQ(rows_of(check_orphan_workers(false)),
            (std::vector<Row>{
                {"orphan workers", Warn, found + "; 1 hold undelivered messages and are kept"}}));
  // --fix removes done-w1 and flat-w7, and keeps done-w2 for its unread message.
  EXPECT_EQ(
      rows_of(check_orphan_workers(true)),
      (std::vector<Row>{{"orphan workers", Warn,
                         found + " -- removed 2; 1 hold undelivered messages and are kept"}}));
  EXPECT_FALSE(is_present(yavery() / "done/nested/done-w1"));
  EXPECT_FALSE(is_present(yavery() / "flat-w7"));
  EXPECT_TRUE(is_present(yavery() / "done/nested/done-w2/spool.db"));
  EXPECT_TRUE(is_present(yavery() / "run/nested/run-w1"));
  // Only done-w2 is still an orphan, and it is still kept.
  EXPECT_EQ(
      check_orphan_workers(false).detail,
      "1 orphan worker perches detected (cleaned at next \"$YAV\" live start or signoff); 1 hold "
      "undelivered messages and are kept");
}

TEST_F(Doctor, TheRenderingAlignsNamesCountsRowsAndColoursOnlyWhenAsked) {
  // The note is printed on a line of its own, indented to the detail column.
  DiagResult noted = fail("registry", "broken");
  noted.note = "why, at length";
  DoctorResult result = to_result({pass("env vars", "fine"), warn("perch:alpha", "stale"), noted});
  // Names are padded to the longest one, perch:alpha, plus two spaces, and a tally line ends the
  // output.
  EXPECT_EQ(render_result(result, false),
            "PASS  env vars     fine\n"
            "WARN  perch:alpha  stale\n"
            "FAIL  registry     broken\n"
            "                   why, at length\n"
            "1 passed, 1 warned, 1 failed\n");
  // When asked for, colour wraps only the status word.
  EXPECT_THAT(render_result(result, true), HasSubstr("\x1b[32mPASS\x1b[0m  env vars"));
}

TEST_F(Doctor, TheCommandFailsExactlyWhenARowFails) {
  ::testing::internal::CaptureStdout();
  // The exit code is 0 while no row fails, and 1 once the unreadable registry adds a Fail row.
  EXPECT_EQ(run_doctor(false), 0);
  write_text(yavery() / ".registry", std::string(4096, 'x'));
  EXPECT_EQ(run_doctor(false), 1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("FAIL  registry"));
  // The captured output carries no ANSI escape codes.
  EXPECT_THAT(out, Not(HasSubstr("\x1b[")));
}

}  // namespace
}  // namespace yav::doctor::testing
