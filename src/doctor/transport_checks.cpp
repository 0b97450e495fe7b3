#include "doctor/transport_checks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/utf8.h"
#include "doctor/perch_scan.h"
#include "home/layout.h"
#include "home/own_process.h"
#include "home/perch_paths.h"
#include "home/psyche_failure.h"
#include "platform/clock.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/socket.h"
#include "transport/registry.h"
#include "transport/registry_mend.h"
#include "transport/sqlite_db.h"

namespace yav::doctor {

namespace fs = std::filesystem;

namespace {

struct RegistryRow {
  std::string id;
  std::string address;
  std::uint32_t pid = 0;
};

// A pid file's content: decimal digits with one optional leading '+', white space around.
std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
  std::string_view digits = base::trim_white_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return pid;
}

// Kilobytes rounded to the nearest whole number, a half to the even neighbour.
std::string kilobytes(std::int64_t chars) {
  return fmt::format("{:.0f}", std::nearbyint(static_cast<double>(chars) / 1024.0));
}

// Deletes the delivered rows created before `cutoff` and gives back the space; how many went.
// A row still held for a listener that has not settled it (delivered = 2) is not delivered.
tl::expected<std::int64_t, std::string> remove_old_delivered(const fs::path& perch,
                                                             std::int64_t cutoff) {
  auto db = transport::Database::open(perch / "spool.db", /*create=*/false, kDoctorBusyMs);
  if (!db) return tl::unexpected(db.error().text());
  auto st = db->prepare("DELETE FROM messages WHERE delivered = 1 AND created_at < ?1");
  if (!st) return tl::unexpected(st.error().text());
  (void)st->bind_int64(1, cutoff);
  if (auto r = st->run(); !r) return tl::unexpected(r.error().text());
  const std::int64_t removed = sqlite3_changes64(db->handle());
  // Deleted rows only free pages inside the file; VACUUM hands them back. It needs the spool
  // to itself for a moment, so a busy spool keeps its size until the next run.
  if (removed > 0) (void)db->exec("VACUUM");
  return removed;
}

// The readable rows of the registry, or the row that says why it cannot be read.
tl::expected<std::vector<RegistryRow>, DiagResult> read_registry_rows(const fs::path& file) {
  auto unreadable = [](const transport::DbError& e) {
    if (transport::is_busy(e.code)) {
      return warn("registry", fmt::format("registry busy, not checked: {} (run again)", e.message));
    }
    return fail("registry", fmt::format("cannot read registry: {}", e.message));
  };
  auto db = transport::Database::open(file, /*create=*/false, kDoctorBusyMs);
  if (!db) {
    return tl::unexpected(fail("registry", fmt::format("cannot open registry: {}", db.error().message)));
  }
  (void)db->exec("PRAGMA query_only=1");
  auto st = db->prepare("SELECT id, address, pid FROM agents");
  if (!st) {
    if (st.error().message.find("no such table") != std::string::npos) {
      return tl::unexpected(pass("registry", "empty registry (no agents table)"));
    }
    return tl::unexpected(unreadable(st.error()));
  }
  std::vector<RegistryRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return tl::unexpected(unreadable(more.error()));
    if (!*more) break;
    auto id = st->column_text(0);
    auto address = st->column_text(1);
    auto pid = st->column_integer(2);
    if (!id || !address || !pid || *pid < 0 || *pid > UINT32_MAX) continue;
    rows.push_back({std::move(*id), std::move(*address), static_cast<std::uint32_t>(*pid)});
  }
  return rows;
}

}  // namespace

DiagResult check_registry(bool fix) {
  const fs::path yavery = home::yavery_dir();
  const fs::path file = yavery / ".registry";
  // A link in its place counts, even one that leads nowhere: a listener sets it aside.
  if (!platform::entry_exists_quietly(file)) {
    return pass("registry", "no registry database (normal if never used TCP)");
  }
  auto read = read_registry_rows(file);
  // The file is left as it is, even under --fix, which only removes rows: what a listener
  // cannot use as its own is set aside by the next one, which the row says.
  if (auto not_own = transport::registry_not_own(yavery); not_own && *not_own) {
    constexpr std::string_view kNext = "; the next listener sets the file aside";
    if (!read && read.error().status == DiagStatus::Fail) {
      DiagResult row = read.error();
      row.detail += kNext;
      return row;
    }
    return fail("registry", fmt::format("cannot use registry: {}{}", **not_own, kNext));
  }
  if (!read) return read.error();
  const std::vector<RegistryRow>& rows = *read;
  if (rows.empty()) return pass("registry", "no entries");

  // A row counts only when the sender would use it: its pid is this home's listener of that
  // id. Nothing is connected to before that is known, and then only on this machine.
  std::vector<std::string> addresses;
  std::vector<transport::RowKey> others;
  std::vector<std::string> unseen;
  for (const auto& row : rows) {
    const auto owner = home::registry_ownership(row.pid, home::OwnRole::Listener, row.id, yavery);
    if (owner == home::Ownership::Own && platform::is_loopback_address(row.address)) {
      addresses.push_back(row.address);
    } else if (owner == home::Ownership::Other) {
      others.push_back({row.id, row.pid});
    } else if (owner == home::Ownership::Unknown) {
      unseen.push_back(row.id);
    }
  }
  const auto answered = platform::probe_connect_all(addresses, kProbeDeadline);
  const auto alive = static_cast<std::uint32_t>(std::count(answered.begin(), answered.end(), true));
  const auto stale = static_cast<std::uint32_t>(rows.size()) - alive;
  // Its process is the listener, but its port did not answer in time (or is not loopback).
  const std::size_t silent = rows.size() - alive - others.size() - unseen.size();
  const std::string cannot_see =
      unseen.empty() ? std::string()
                     : fmt::format("its process cannot be seen (another user's, or hidden): {}",
                                   fmt::join(unseen, ", "));
  if (stale == 0) return pass("registry", fmt::format("{} entries, all healthy", alive));
  if (!fix) {
    DiagResult row = warn("registry", fmt::format("{} alive, {} stale", alive, stale));
    if (!unseen.empty()) row.note = fmt::format("{} cannot be told: {}", unseen.size(), cannot_see);
    return row;
  }
  // The rows of a process seen to be no listener of theirs are removed, as a sender drops
  // them; a listener whose port did not answer in time keeps its row, and so does a row
  // whose process cannot be seen.
  auto removed = transport::remove_rows(yavery, others);
  const std::size_t gone = removed ? removed->size() : 0;
  DiagResult row = warn("registry", fmt::format("{} alive, {} stale -- cleaned", alive, stale));
  // The row's words stay the same whatever was removed; what was not goes below it.
  if (removed && gone == stale) return row;
  row.note = fmt::format("removed {} dead row(s)", gone);
  if (silent > 0) {
    row.note += fmt::format("; {} kept: its process runs but its port did not answer", silent);
  }
  if (!unseen.empty()) row.note += fmt::format("; {} kept: {}", unseen.size(), cannot_see);
  if (!removed) row.note += fmt::format("; removal failed: {}", removed.error().message);
  return row;
}

std::vector<DiagResult> check_pid_files(bool fix) {
  const fs::path status = home::status_dir();
  std::error_code ec;
  fs::directory_iterator probe(status, ec);
  if (ec) return {};
  std::vector<fs::path> files;
  platform::for_each_entry(status, [&](const fs::path& p) { files.push_back(p); });
  std::sort(files.begin(), files.end());
  std::vector<DiagResult> rows;
  std::uint32_t alive = 0;
  for (const auto& file : files) {
    const std::string name = dir_name(file);
    if (name.size() < 16 || !name.starts_with(".psyche-wrapper-") || !name.ends_with(".pid")) {
      continue;
    }
    auto text = platform::read_regular_file(file, 4096, platform::Links::Refuse);
    if (!text) continue;
    auto pid = parse_pid_text(*text);
    if (!pid) continue;
    // A wrapper can run on while its Psyche never answers: its first turn failed.
    const std::string self_id = name.substr(16, name.size() - 16 - 4);
    if (auto perch = home::nested_perch_dir(self_id, self_id + "-psyche")) {
      if (auto why = home::read_first_turn_failure(*perch)) {
        rows.push_back(warn(fmt::format("psyche:{}-psyche", self_id),
                            fmt::format("the Psyche cannot run: its first turn failed: {}", *why)));
      }
    }
    if (platform::is_process_alive(*pid)) {
      ++alive;
      continue;
    }
    // A wrapper that signs off removes its own file: a dead pid is a wrapper that crashed.
    const std::string row_name = fmt::format("pid:{}", name);
    if (!fix) {
      rows.push_back(warn(row_name, fmt::format("dead pid {}", *pid)));
      continue;
    }
    std::error_code rm;
    fs::remove(file, rm);
    rows.push_back(warn(row_name, rm ? fmt::format("dead pid {} -- could not remove: {}", *pid,
                                                   rm.message())
                                     : fmt::format("dead pid {} -- removed", *pid)));
  }
  if (rows.empty()) rows.push_back(pass("pid files", fmt::format("{} wrapper pid files, all alive", alive)));
  return rows;
}

std::vector<DiagResult> check_spool_capacity(bool fix) {
  const std::int64_t cutoff =
      platform::unix_now() -
      std::chrono::duration_cast<std::chrono::seconds>(kDeliveredRetention).count();
  std::vector<DiagResult> rows;
  for (const auto& entry : sorted_perches()) {
    // Messages to an id are spooled where its id resolves, which for a flat copy of a nested
    // id is not the enumerated folder; a spool that does not exist is not made.
    auto dir = home::resolve_perch_root(entry.id, home::ParentHint::infer());
    if (!dir) continue;
    auto facts = read_spool_facts(*dir, cutoff);
    const std::string name = fmt::format("spool:{}", entry.id);
    if (!facts) {
      rows.push_back(warn(name, fmt::format("spool not readable: {}", facts.error())));
      continue;
    }
    if (!*facts) continue;
    const SpoolFacts& f = **facts;
    if (f.rows <= kSpoolMaxMessages && f.body_chars <= kSpoolMaxBody) continue;
    std::string detail =
        fmt::format("{} messages, {}KB -- consider draining", f.rows, kilobytes(f.body_chars));
    if (f.old_delivered > 0 && !fix) {
      detail += fmt::format(" ({} delivered row(s) older than 7 days: pass --fix to remove them)",
                            f.old_delivered);
    } else if (f.old_delivered > 0) {
      auto removed = remove_old_delivered(*dir, cutoff);
      detail += removed ? fmt::format(" -- removed {} delivered row(s) older than 7 days", *removed)
                        : fmt::format(" -- could not remove delivered rows: {}", removed.error());
    }
    rows.push_back(warn(name, detail));
  }
  if (rows.empty()) rows.push_back(pass("spool capacity", "all spools within limits"));
  return rows;
}

}  // namespace yav::doctor
