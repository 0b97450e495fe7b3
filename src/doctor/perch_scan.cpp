#include "doctor/perch_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/utf8.h"
#include "home/layout.h"
#include "platform/file_times.h"
#include "platform/fs_quiet.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"
#include "transport/frame_settlement.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"

namespace yav::doctor {

namespace fs = std::filesystem;
using platform::exists_quietly;
using platform::for_each_entry;
using platform::is_real_directory_quietly;

namespace {

std::vector<fs::path> sorted_subdirs(const fs::path& dir, bool* listed) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator probe(dir, ec);
  if (listed) *listed = !ec;
  if (ec) return out;
  for_each_entry(dir, [&](const fs::path& p) {
    if (is_real_directory_quietly(p)) out.push_back(p);
  });
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
    return platform::utf8_of(a.filename()) < platform::utf8_of(b.filename());
  });
  return out;
}

// The sort key of a perch directory: its top-level name, then its nested name (empty for a
// top-level one, so it precedes its children).
std::pair<std::string, std::string> perch_key(const fs::path& dir) {
  if (is_nested_dir(dir)) {
    return {platform::utf8_of(dir.parent_path().parent_path().filename()),
            platform::utf8_of(dir.filename())};
  }
  return {platform::utf8_of(dir.filename()), std::string()};
}

// The first column of the first row of `sql` as an integer.
tl::expected<std::int64_t, transport::DbError> scalar(transport::Database& db,
                                                      std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return tl::unexpected(st.error());
  auto row = st->step();
  if (!row) return tl::unexpected(row.error());
  return *row ? st->column_int64(0) : 0;
}

}  // namespace

std::optional<std::vector<fs::path>> candidate_dirs(const fs::path& yavery) {
  bool listed = false;
  auto top = sorted_subdirs(yavery, &listed);
  if (!listed) return std::nullopt;
  std::vector<fs::path> all;
  for (const auto& dir : top) {
    all.push_back(dir);
    const fs::path nested = dir / "nested";
    if (!is_real_directory_quietly(nested)) continue;
    for (auto& child : sorted_subdirs(nested, nullptr)) all.push_back(std::move(child));
  }
  return all;
}

std::vector<home::PerchEntry> sorted_perches() {
  auto entries = home::enumerate_perches();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const home::PerchEntry& a, const home::PerchEntry& b) {
                     return perch_key(a.dir) < perch_key(b.dir);
                   });
  return entries;
}

std::string dir_name(const fs::path& dir) {
  return base::decode_lossy(platform::utf8_of(dir.filename()));
}

bool is_nested_dir(const fs::path& dir) {
  const fs::path parent = dir.parent_path();
  return parent != dir && platform::utf8_of(parent.filename()) == "nested";
}

std::string owning_self_id(const fs::path& dir) {
  constexpr std::string_view kPsyche = "-psyche";
  const std::string name = dir_name(dir);
  if (name.ends_with(kPsyche)) return name.substr(0, name.size() - kPsyche.size());
  if (is_nested_dir(dir)) {
    const std::string above = platform::utf8_of(dir.parent_path().parent_path().filename());
    if (base::is_valid_utf8(above)) return above;
  }
  return name;
}

bool has_nested_children(const fs::path& dir) {
  const fs::path nested = dir / "nested";
  if (!is_real_directory_quietly(nested)) return false;
  bool found = false;
  for_each_entry(nested, [&](const fs::path& p) {
    if (is_real_directory_quietly(p)) found = true;
  });
  return found;
}

namespace {

tl::expected<std::optional<SpoolFacts>, std::string> read_facts(const fs::path& file,
                                                                std::int64_t cutoff) {
  // Opened read-write without create and made query-only: no row changes, and unlike a
  // read-only connection it leaves no -wal or -shm files behind when it closes.
  auto db = transport::Database::open(file, /*create=*/false, kDoctorBusyMs);
  if (!db) return tl::unexpected(db.error().text());
  if (auto r = db->exec("PRAGMA query_only=1"); !r) return tl::unexpected(r.error().text());
  SpoolFacts facts;
  auto rows = scalar(*db, "SELECT COUNT(*) FROM messages");
  if (!rows) return tl::unexpected(rows.error().text());
  facts.rows = *rows;
  auto body = scalar(*db, "SELECT COALESCE(SUM(LENGTH(body)), 0) FROM messages");
  if (!body) return tl::unexpected(body.error().text());
  facts.body_chars = *body;
  // Every row not marked delivered waits: a held one (2) too, whose listener may be gone.
  auto undelivered = scalar(*db, "SELECT COUNT(*) FROM messages WHERE COALESCE(delivered, 0) <> 1");
  if (undelivered) {
    facts.undelivered = *undelivered;
    auto held = scalar(*db, "SELECT COUNT(*) FROM messages WHERE delivered = 2");
    if (!held) return tl::unexpected(held.error().text());
    facts.held = *held;
  } else if (undelivered.error().message.find("no such column") != std::string::npos) {
    // A spool from before rows were marked: nothing in it was ever handed out.
    facts.undelivered = facts.rows;
    return std::optional<SpoolFacts>(facts);
  } else {
    return tl::unexpected(undelivered.error().text());
  }
  auto stmt = db->prepare(
      "SELECT COUNT(*) FROM messages WHERE COALESCE(delivered, 0) = 1 AND created_at < ?1");
  if (!stmt) return tl::unexpected(stmt.error().text());
  (void)stmt->bind_int64(1, cutoff);
  auto row = stmt->step();
  if (!row) return tl::unexpected(row.error().text());
  facts.old_delivered = *row ? stmt->column_int64(0) : 0;
  return std::optional<SpoolFacts>(facts);
}

}  // namespace

tl::expected<std::optional<SpoolFacts>, std::string> read_spool_facts(const fs::path& perch,
                                                                      std::int64_t cutoff) {
  const fs::path file = perch / "spool.db";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<SpoolFacts>();
  // SQLite makes and removes its -wal and -shm files beside a spool it reads, which moves the
  // folder's change time: a folder without a record would then look freshly made and win
  // another grace period. When the files were ours, the folder gets its time back.
  fs::path wal = file;
  wal += "-wal";
  const bool had_wal = fs::exists(fs::symlink_status(wal, ec));
  // Through the platform layer: the standard library cannot set a folder's time on Windows.
  const auto before = platform::file_times(perch);
  auto facts = read_facts(file, cutoff);
  if (before && !had_wal && !fs::exists(fs::symlink_status(wal, ec))) {
    (void)platform::set_modified_time(perch, before->modified);
  }
  return facts;
}

tl::expected<std::int64_t, std::string> undelivered_rows(const fs::path& perch) {
  auto facts = read_spool_facts(perch);
  if (!facts) return tl::unexpected(facts.error());
  return *facts ? (*facts)->undelivered : 0;
}

void release_gone_holders(const fs::path& perch) {
  // Opening a spool to write moves its folder's time; one that holds nothing held is not
  // opened, so a left-over folder stays past its grace.
  auto facts = read_spool_facts(perch);
  if (!facts || !*facts || (*facts)->held == 0) return;
  // No listener has pid 0: only the rows of listeners that are gone are let go.
  (void)transport::release_held_frames_at(perch, 0, {});
}

tl::expected<void, std::string> remove_perch_tree(const fs::path& dir) {
  if (platform::is_symlink_quietly(dir)) return tl::unexpected(std::string("it is a link"));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return tl::unexpected(ec.message());
  return {};
}

}  // namespace yav::doctor
