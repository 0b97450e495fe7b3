/*
 * Keeps a per-agent log of one compact JSON row per (session, trigger) pair in the agent's
 * worktree, and commits that log in batches. append_session_entry checks the agent id and trigger
 * and ensures the worktree. Under the worktree lock, append_session_entry_in reads the whole log,
 * refreshes or adds the row, and rewrites the file. seal_and_rotate takes the same lock, commits
 * the log's current text and empties the file, then syncs the agent branch after the lock is
 * released. The parse and compose helpers round-trip rows, and parsing skips lines that are not
 * valid rows.
 */
#include "store/sessions_log.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/atomic_file.h"
#include "home/layout.h"
#include "home/machine.h"
#include "store/git_runner.h"
#include "store/payload_commit.h"
#include "store/remote_sync.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogName = "sessions.log";

}  // namespace

std::string debug_string(const SessionEntry& entry) {
  return fmt::format("SessionEntry {{ ts: {:?}, session_uuid: {:?}, trigger: {:?} }}", entry.ts,
                     entry.session_uuid, entry.trigger);
}

bool validate_trigger(std::string_view trigger) {
  return trigger == "boot" || trigger == "pulse" || trigger == "commune" || trigger == "signoff";
}

std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger) {
  base::Json row = base::Json::object();
  row["ts"] = std::string(ts);
  row["session_uuid"] = std::string(session_uuid);
  row["trigger"] = std::string(trigger);
  return base::dump_compact(row) + "\n";
}

std::string compose_session_lines(const std::vector<SessionEntry>& rows) {
  std::string out;
  for (const auto& row : rows) out += compose_session_line(row.ts, row.session_uuid, row.trigger);
  return out;
}

std::vector<SessionEntry> parse_session_lines(std::string_view text) {
  std::vector<SessionEntry> rows;
  std::size_t pos = 0;
  // Using <= lets a last line without a line feed be read. For "a\n", the row "a" leaves pos at 2,
  // which equals the size; the next pass finds no line feed, gets an empty line, skips it and ends
  // with pos at 3.
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    auto doc = base::JsonDocument::parse(line);
    if (!doc) continue;
    base::ObjectReader reader(doc->root(), &*doc, "struct SessionEntry");
    SessionEntry row;
    row.ts = reader.required_string("ts");
    row.session_uuid = reader.required_string("session_uuid");
    row.trigger = reader.required_string("trigger");
    // A line missing any of the three string fields fails the reader and is dropped, not kept
    // half-filled.
    if (reader.ok()) rows.push_back(std::move(row));
  }
  return rows;
}

tl::expected<void, TrackedError> append_session_entry(std::string_view agent_id,
                                                      std::string_view session_uuid,
                                                      std::string_view trigger) {
  if (!home::validate_id_chars(agent_id))
    return tl::unexpected(TrackedError::invalid_id(std::string(agent_id)));
  if (!validate_trigger(trigger))
    return tl::unexpected(TrackedError::invalid_trigger(std::string(trigger)));
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return tl::unexpected(worktree.error());
  return append_session_entry_in(*worktree, session_uuid, trigger);
}

tl::expected<void, TrackedError> append_session_entry_in(const fs::path& worktree,
                                                         std::string_view session_uuid,
                                                         std::string_view trigger) {
  // This is checked again because callers can reach this function directly with a worktree they
  // ensured. The session id is stored as given.
  if (!validate_trigger(trigger))
    return tl::unexpected(TrackedError::invalid_trigger(std::string(trigger)));
  const fs::path log = worktree / kLogName;

  // The worktree's lock keeps two passes (and any other writer of the worktree) from
  // rewriting the log from the same old text.
  auto lock = lock_worktree(worktree);
  if (!lock) return tl::unexpected(TrackedError::io(lock.error().display()));
  std::string text;
  // A missing log counts as an empty one, so the first append creates the file.
  if (auto read = home::read_file(log)) {
    text = std::move(*read);
  } else if (read.error().code != std::errc::no_such_file_or_directory) {
    // Rewriting a log we could not read would throw its rows away.
    return tl::unexpected(TrackedError::io(read.error().message()));
  }
  auto rows = parse_session_lines(text);
  const std::string now = base::now_iso_utc();
  bool found = false;
  // Only the first matching row has its time refreshed, and it stays where it stands, so the order
  // of rows is kept.
  for (auto& row : rows) {
    if (row.session_uuid == session_uuid && row.trigger == trigger) {
      row.ts = now;
      found = true;
      break;
    }
  }
  // A new pair goes at the end of the log.
  if (!found) rows.push_back({now, std::string(session_uuid), std::string(trigger)});
  if (auto written = home::atomic_write_string(log, compose_session_lines(rows)); !written)
    return tl::unexpected(TrackedError::io(written.error().message()));
  return {};
}

tl::expected<void, TrackedError> seal_and_rotate(std::string_view agent_id,
                                                 std::uint32_t generation) {
  if (!home::validate_id_chars(agent_id))
    return tl::unexpected(TrackedError::invalid_id(std::string(agent_id)));
  auto worktree = ensure_agent_worktree(agent_id);
  if (!worktree) return tl::unexpected(worktree.error());
  const fs::path log = *worktree / kLogName;
  tl::expected<void, TrackedError> result;
  {
    auto lock = lock_worktree(*worktree);
    if (!lock) return tl::unexpected(TrackedError::io(lock.error().display()));
    auto text = home::read_file(log);
    // A log that is missing, unreadable or only white space returns success with no commit and no
    // sync.
    if (!text || base::trim_white_space(*text).empty()) return {};
    const std::string subject = fmt::format("sessions: {} seal gen {}", agent_id, generation);
    // The commit happens while the lock is held, so no append can land between the commit and the
    // emptying and then be wiped.
    auto committed =
        commit_agent_payload_with_timeout(agent_id, {kLogName}, subject, git_limits().write);
    // If the commit fails, the function returns before emptying the log, so the rows remain for
    // the next seal.
    if (!committed) return committed;
    // An emptying failure is only recorded, because the commit already happened and the sync below
    // should still run.
    if (auto emptied = home::atomic_write_string(log, ""); !emptied)
      result = tl::unexpected(TrackedError::io(emptied.error().message()));
  }
  // Outside the lock: the network may take a while and appends must not wait for it.
  sync_after_commit(home::agent_branch(agent_id), *worktree);
  return result;
}

}  // namespace yav::store
