// The rows and groups of the perch list (`list`, `live list`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yav::transport {

/// How long a directory without a record may exist before it counts as orphaned.
inline constexpr std::chrono::seconds kOrphanGrace{60};

/// Which rows the list shows.
class ListMode {
 public:
  enum Value {
    LiveOnly,     ///< the default
    All,          ///< --all
    OfflineOnly,  ///< --offline
  };
  constexpr ListMode(Value value = LiveOnly) : value_(value) {}

  /// `all` gives All, `offline` OfflineOnly, neither LiveOnly (both: All).
  static ListMode from_flags(bool all, bool offline);
  /// True when a row with this liveness is shown in this mode.
  bool shows(bool is_live) const;
  Value value() const { return value_; }
  bool operator==(const ListMode&) const = default;

 private:
  Value value_;
};

/// The liveness test of a perch's record in `dir`: its pid is alive, or it has none to test,
/// or its parent pid is alive.
bool perch_record_process_alive(const std::filesystem::path& dir);

/// One listed perch.
struct ListRow {
  std::string id;         ///< the directory's name (undecodable bytes as U+FFFD)
  std::string info_text;  ///< `info.json` as read, trimmed; empty when unreadable
  /// "" or " (stale->offline)", then " (failed: <reason>)" for a Psyche whose wrapper
  /// could not run its first turn.
  std::string state_suffix;
  std::filesystem::path path;  ///< the perch directory
  std::uint64_t pending = 0;   ///< undelivered, unexpired messages in its own spool
  bool is_live = false;
};

/// Messages that wait for an id without a perch.
struct WaitingWithoutPerch {
  std::string id;           ///< the folder's name
  std::uint64_t count = 0;  ///< undelivered, unexpired messages in its spool; never 0
  bool operator==(const WaitingWithoutPerch&) const = default;
};

/// What `collect` found.
struct CollectedRows {
  std::vector<ListRow> live_rows;     ///< shown live rows, in id order
  std::vector<ListRow> offline_rows;  ///< shown offline and stale rows, in id order
  std::uint64_t live_count = 0;       ///< live perches, before mode and filter
  std::uint64_t orphan_count = 0;     ///< directories without a usable record, past the grace
  /// Top-level folders of nothing but a spool (`holds_only_a_spool`) in which messages wait,
  /// in id order. Such a folder whose messages were all read counts nowhere.
  std::vector<WaitingWithoutPerch> waiting_without_perch;
};

/// A top-level row with the nested rows of its perch.
struct PerchGroup {
  ListRow parent;
  std::vector<ListRow> children;
};

/// Rows arranged for display.
struct GroupedPerches {
  std::vector<PerchGroup> groups;  ///< in the order of their top-level rows
  std::vector<ListRow> orphans;    ///< nested rows whose owner has no top-level row
};

/// Scans `yavery` and its nested layer once and classifies every directory as live,
/// offline, stale (its `ready` marker is then removed) or unlisted. With `repo_names`
/// given and not empty, only perches whose record has history in one of them are shown.
/// Pending counts are read from each row's own spool; a perch without one counts 0 and
/// nothing is created. Never fails.
CollectedRows collect(ListMode mode, const std::optional<std::vector<std::string>>& repo_names,
                      std::chrono::seconds orphan_grace = kOrphanGrace);

/// Puts each nested row under the top-level row of its owner; the rest become orphans.
GroupedPerches group_by_parent(std::vector<ListRow> rows);

/// True when the parent directory of `path` is named "nested".
bool is_nested_perch(const std::filesystem::path& path);

/// True when `dir` holds a spool and nothing else: `spool.db`, its journals and its
/// `.has-messages` and `.has-deferred` markers, and no record. Messages sent to an id that
/// has no perch (a `ring` from such an id, a message before the first listener) wait in such
/// a folder; it is no broken perch.
bool holds_only_a_spool(const std::filesystem::path& dir);

/// How to read the messages that wait for `id`, which has no perch, and what that leaves: a
/// one-shot `poll` sets the id up as a perch, which lists as live though nothing of it runs
/// until `stop` takes it offline. "read it with …" for `one`, else "read them with …".
std::string read_without_perch_hint(std::string_view id, bool one);

}  // namespace yav::transport
