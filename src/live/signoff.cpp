#include "live/signoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/time_text.h"
#include "commune/two_slice_routing.h"
#include "home/commune_cursor.h"
#include "home/layout.h"
#include "home/machine.h"
#include "home/perch_paths.h"
#include "home/project_name.h"
#include "home/soft_stop.h"
#include "live/init_signoff.h"
#include "live/signoff_token.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "store/git_runner.h"
#include "store/sessions_log.h"
#include "store/stamp.h"
#include "store/tracked_identity.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"
#include "transport/commands.h"
#include "transport/delivery.h"

namespace yav::live {
namespace fs = std::filesystem;

namespace {

void warn(std::string_view text) {
  platform::write_text(stderr, text);
  std::fflush(stderr);
}

std::optional<fs::path> psyche_perch(std::string_view self_id, std::string_view psyche_id) {
  auto dir =
      home::resolve_perch_root(psyche_id, home::ParentHint::explicit_parent(std::string(self_id)));
  if (!dir) return std::nullopt;
  return *dir;
}

bool psyche_ready(std::string_view self_id, std::string_view psyche_id) {
  auto dir = psyche_perch(self_id, psyche_id);
  if (!dir) return false;
  std::error_code ec;
  return fs::exists(home::ready_file_at(*dir), ec);
}

// The envelope with the token that tells the wrapper it comes from this sign-off.
std::string with_token(std::string_view self_id, std::string_view psyche_id, std::string envelope) {
  auto dir = psyche_perch(self_id, psyche_id);
  if (!dir) return envelope;
  auto token = issue_signoff_token(*dir);
  if (!token) {
    constexpr std::string_view kWarning =
        "WARNING: sign-off token for {} not written: {} (the Psyche will not act on this "
        "sign-off)\n";
    warn(fmt::format(kWarning, psyche_id, token.error().message()));
    return envelope;
  }
  return attach_signoff_token(envelope, *token);
}

}  // namespace

std::string slice_state_label(const commune::SliceWriteState& state) {
  using Kind = commune::SliceWriteState::Kind;
  switch (state.kind) {
    case Kind::Written:
      return "written";
    case Kind::SkippedNoSlice:
      return "skipped(no-slice)";
    case Kind::SkippedNoProjectName:
      return "skipped(no-project-name)";
    case Kind::IoError:
      return "io-error(" + state.error + ")";
  }
  return "";
}

commune::RouteOutcome route_two_slice_signoff(std::string_view self_id, std::string_view body) {
  const std::string subject = commune::short_subject(body, "signoff");
  // Under the agent worktree's lock, like every write of the stored context (the wrapper's
  // final turn writes the same file).
  std::optional<store::WorktreeLock> held;
  if (auto worktree = store::ensure_agent_worktree(self_id)) {
    if (auto l = store::lock_worktree(*worktree)) held.emplace(std::move(*l));
  }
  auto outcome =
      commune::route_two_slice_with_precedence(self_id, body, "signoff", subject, "direct");
  warn(fmt::format("[FILE-DROP] route_two_slice_signoff for {} (signoff; live={}, project={})\n",
                   self_id, slice_state_label(outcome.live), slice_state_label(outcome.project)));
  using Kind = commune::SliceWriteState::Kind;
  if (outcome.live.kind == Kind::IoError || outcome.project.kind == Kind::IoError) {
    warn(fmt::format("[FILE-DROP] route failed for {} (signoff continues): live={} project={}\n",
                     self_id, outcome.live.debug(), outcome.project.debug()));
  }
  return outcome;
}

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id,
                          const home::WrapperStateWait& wait) {
  auto state = home::wait_for_wrapper_state(self_id, psyche_id, "signoff", wait);
  if (!state) return;
  if (auto appended = store::append_session_entry(self_id, state->session_uuid, "signoff");
      !appended) {
    warn(fmt::format("WARNING: sessions log signoff append failed for {}: {} (continuing)\n",
                     self_id, appended.error().display()));
  }
  (void)store::bump_tracked_agent_info(self_id, "signoff", home::derive_current_repo_names(),
                                       home::head_branch_or_empty(store::current_dir_or_dot()));
}

SignoffOutcome signoff_result(std::string_view self_id, bool has_psyche,
                              const std::optional<std::string>& message,
                              const home::WrapperStateWait& wait) {
  SignoffOutcome outcome;
  outcome.has_psyche = has_psyche;
  const std::string psyche_id = std::string(self_id) + "-psyche";
  if (has_psyche && psyche_ready(self_id, psyche_id)) {
    outcome.psyche_reached = true;
    // The envelope shows the stored context as it stood before this final commune, which
    // travels in its own section: composed first, it never holds the commune twice.
    const std::string payload = with_token(
        self_id, psyche_id,
        compose_init_signoff_payload(self_id, base::format_timestamp(), store::stamp(), message));
    // Filed before the Psyche hears of it: the wrapper's final turn writes the same stored
    // context, and must come after this write, not beside it.
    if (message) (void)route_two_slice_signoff(self_id, *message);
    (void)transport::deliver_body_anonymous(psyche_id, payload);
    home::write_last_commune_epoch(self_id, std::max<std::int64_t>(0, platform::unix_now()));
    emit_signoff_trigger(self_id, psyche_id, wait);
    if (std::size_t n = home::sweep_own_orphaned_workers(self_id); n > 0) {
      warn(fmt::format("cleaned {} orphaned worker perches\n", n));
    }
  }
  if (auto dir = home::perch_dir(self_id)) transport::stop_listening_perch(self_id, *dir);
  return outcome;
}

bool parse_has_psyche(const std::optional<std::string>& word) {
  if (!word) return true;
  std::string lower = *word;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower != "0" && lower != "false" && lower != "no" && lower != "off" && lower != "n";
}

}  // namespace yav::live
