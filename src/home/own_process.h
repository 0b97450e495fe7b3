// Which running process is one of this home's own: this program, started in a given role for
// a given id, serving this home. A pid read from a record (a registry row, a wrapper pid file,
// a perch record) may be stale, reused by an unrelated process, or crafted to name another
// home's process; it is believed, signalled or written to only after this check.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yav::home {

/// The part a process of this program plays, by the words it was started with.
enum class OwnRole {
  Listener,       ///< `poll <id>`, or a `ring <target> [<id>]` (alias `ask`) waiting for its
                  ///< answer as `id`, given or found from its session: read by the program's
                  ///< own parser (`listener_words`)
  PsycheWrapper,  ///< `_psyche-wrapper <self_id> …`
  Spine,          ///< `_spine-wrapper <spine_id> <touch_id>`
  Touch,          ///< `_touch-wrapper <spine_id> <touch_id>`
};

/// True when `pid` is a process of this program that runs it for itself: alive, not this
/// process, this program by its name (also after our own file was replaced), past its own
/// exec (a copy between fork or clone and exec still shows its parent's command line and
/// environment), and not one of the copies that supervise a child for it.
bool runs_own_program(std::uint32_t pid);

/// True when the home named by `pid`'s start-up environment, resolved from its working
/// directory, is this process's home.
bool serves_this_home(std::uint32_t pid);

/// True when `runs_own_program(pid)` holds, it runs as this user (where the system can tell),
/// it was started in `role` for `id` (a Touch by its own id, the second word) and it serves
/// this home.
bool is_own_process(std::uint32_t pid, OwnRole role, std::string_view id);

/// What can be told of whether `pid` is one of this home's processes in a role.
enum class Ownership {
  Own,      ///< `is_own_process` holds
  Other,    ///< seen to be something else: gone, another program, a process of another
            ///< user, another role or id, a copy before its exec, a supervisor, or a process
            ///< of this program for another home
  Unknown,  ///< alive, but what it runs or which home it serves cannot be read (a process
            ///< table that hides it), a ring that took its id from its session while that
            ///< session names no id now, or it is this process
};

/// `is_own_process` with its "no" split: `Other` only when the process was seen to be
/// something else, so a record naming it can be dropped; `Unknown` when it could not be seen.
Ownership process_ownership(std::uint32_t pid, OwnRole role, std::string_view id);

/// `process_ownership` for a process named by the registry in `yavery`: its home is this
/// home when its `yavery` folder is that one (so it registers where the row was read). Saves
/// resolving this process's home again.
Ownership registry_ownership(std::uint32_t pid, OwnRole role, std::string_view id,
                             const std::filesystem::path& yavery);

/// Every process of the machine for which `is_own_process(pid, role, id)` holds.
std::vector<std::uint32_t> own_processes(OwnRole role, std::string_view id);

/// The listener a command line of this program starts, as the program's own parser reads
/// it (every spelling the command line accepts).
struct ListenerWords {
  bool ring = false;              ///< a `ring` (alias `ask`) waiting for its answer
  std::optional<std::string> id;  ///< the id it listens as; none for a ring that takes it
                                  ///< from its session
};

/// What `args` (the program first) start as a listener: a `poll <id>`, or a
/// `ring <target> [<id>]`. None for words that do not parse, or parse as another command or
/// as a help or version display. Prints nothing, ends nothing, reads nothing but `args`.
std::optional<ListenerWords> listener_words(const std::vector<std::string>& args);

/// Waits until `pid` has ended or `deadline` passed; true when it ended.
bool wait_for_end(std::uint32_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace yav::home
