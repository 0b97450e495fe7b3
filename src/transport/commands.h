// The perch and messaging commands: setup, send, ring, list, whoami, stop, list-working and
// live commune. Each prints its answer for the calling agent on standard output ("KIND:subject"),
// its errors on standard error, and returns the exit status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream_read.h"

namespace yav::transport {

/// How long `ring` waits for the reply.
inline constexpr std::chrono::seconds kRingTimeLimit{100};

/// The Self perch of the calling Claude Code session: the ready perch whose record holds
/// the session id of YAV_SESSION_ID, else the one whose parent is the Claude Code process
/// above this one. Psyche, Spine, Touch and worker perches never count.
std::optional<std::string> find_own_perch();

/// `setup <ID> [MODE]`: creates the perch directory, its inbox and a record (not listening
/// yet) unless the perch already has one.
int run_setup(std::string_view id, std::string_view mode);

/// Where a message's bytes come from, and whether a person types them at a terminal.
struct MessageSource {
  base::ReadSome read;
  bool typed_at_terminal = false;
};
/// Standard input, read without a stream: `send` runs once per message, and a stream
/// would build the C++ locale at every start.
MessageSource standard_input_source();

/// `send`: reads the body from `input` and delivers it. With `reply_to` the message goes to
/// that id and `target` is the sender's own id. Without a sender the calling session's own
/// perch is the sender when one is found; when none is, a warning says before the delivery
/// that no reply can come back. A message spooled for an id that had no perch record before
/// it is kept, with a warning that no such agent was ever seen.
int run_send(std::string_view target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred, const MessageSource& input);

/// `ring`: sends like `send`, then waits on the sender's own perch for a message from
/// `target` that comes after the question (a frame, or a row stored after it was sent) for
/// at most `limit`, and prints it as an EVENT line. Other messages that arrive meanwhile are
/// kept in the sender's spool. A message of `target` that waited from before is left to the
/// perch's listener or hooks; where it has neither, it is printed first, under a line
/// "EARLIER:<target> (…)" that says it is not the answer. A request to stop ends the wait
/// in order; a listener of the sender's id whose registry row the wait took gets it back at
/// any end.
int run_ring(std::string_view target, const std::optional<std::string>& from, std::istream& input,
             std::chrono::milliseconds limit = kRingTimeLimit);

/// The flags of `list` and `live list`.
struct ListFlags {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
};

/// `list` (every perch) or, with `live_only`, `live list` (live Self perches and their
/// nested perches).
int run_list(const ListFlags& flags, bool live_only);

/// `whoami`: the perch of the calling session.
int run_whoami();

/// `stop [ID] [--all]`: soft-stops the perch (its listener ends on its next pass; one that
/// does not is killed) or every perch; with neither, the calling session's own perch.
int run_stop(const std::optional<std::string>& id, bool all);

/// Soft-stops the perch in `dir` and ends its listener (given time to notice, then asked,
/// then forced), never this process; as `stop <id>` does without printing.
void stop_listening_perch(std::string_view id, const std::filesystem::path& dir);

/// The processes that serve as the listener of perch `id` (in `dir`) now: the pids its
/// registry row and its record name, each kept only while it is alive and is this program
/// started as `poll <id>` (a stale or reused pid never is), never this process.
std::vector<std::uint32_t> perch_listener_pids(std::string_view id,
                                               const std::filesystem::path& dir);

/// One listener process of a perch.
struct PerchListener {
  std::string id;
  std::uint32_t pid = 0;
};

/// Ends listeners whose perches were soft-stopped, as `stop` does: all get one grace period
/// to end by themselves, then those left get SIGTERM and, after a second grace, SIGKILL;
/// their registry rows are removed.
void end_perch_listeners(const std::vector<PerchListener>& listeners);

/// `list-working [SELF_ID]`: the online worker perches, of one Self when given.
int run_list_working(const std::optional<std::string>& self_id);

/// `live commune [SELF_ID]`: reads the body from `input` and sends it to the Self's Psyche.
/// `stamp_attributes` gives the repository stamp's EVENT attributes.
int run_live_commune(const std::optional<std::string>& self_id, std::istream& input,
                     const std::function<std::string()>& stamp_attributes);

}  // namespace yav::transport
