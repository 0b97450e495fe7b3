#include "live/signoff.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/event_envelope.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "commune/two_slice_routing.h"
#include "home/commune_cursor.h"
#include "home/in_flight_file.h"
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

// Whether `line` is one of the echo commune's summaries for `psyche_id`: the summariser's own
// words, sent in the Psyche's name. One that names another sender is a message like any other.
std::optional<UnfiledSummary> echo_summary(std::string_view line, std::string_view psyche_id) {
  auto parts = base::split_envelope(line);
  if (!parts) return std::nullopt;
  const auto attrs = base::parse_event_attrs(parts->opening_tag);
  const auto type = attrs.find("type");
  const auto from = attrs.find("from");
  if (type == attrs.end() || type->second != "echo_commune" || from == attrs.end() ||
      from->second != psyche_id) {
    return std::nullopt;
  }
  const auto time = attrs.find("timestamp");
  return UnfiledSummary{time == attrs.end() ? std::string() : base::shown_text(time->second),
                        base::message_gist(line).first_line};
}

// The messages the Psyche holds for another try, each marked as named here so that the
// wrapper does not tell of it a second time as the pair ends: their gists, and the echo
// commune's summaries apart.
void name_held_messages(std::string_view self_id, std::string_view psyche_id,
                        SignoffOutcome& outcome) {
  auto dir = psyche_perch(self_id, psyche_id);
  if (!dir) return;
  auto held = home::name_held_at_signoff(*dir / home::kInFlightFile);
  if (!held) {
    warn(fmt::format(
        "WARNING: the messages {} holds for another try were not read: {} (it tells of them "
        "as the pair ends)\n",
        psyche_id, held.error()));
    return;
  }
  for (const auto& entry : *held) {
    if (auto summary = echo_summary(entry.body, psyche_id)) {
      outcome.unfiled_summaries.push_back(std::move(*summary));
    } else {
      outcome.unanswered.push_back(base::message_gist(entry.body));
    }
  }
}

// A sender as the answer names it: one line of at most 64 characters ("…" marks a cut).
std::string sender_shown(std::string_view sender) {
  std::string text = base::shown_text(sender);
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  const std::string_view kept = base::trim_white_space(text);
  std::size_t at = 0;
  for (std::size_t count = 0; at < kept.size() && count < 64; ++count) {
    ++at;
    while (at < kept.size() && (static_cast<unsigned char>(kept[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(kept.substr(0, at)) + (at < kept.size() ? "…" : "");
}

}  // namespace

std::string unanswered_at_signoff_text(std::string_view self_id,
                                       const std::vector<base::MessageGist>& unanswered) {
  if (unanswered.empty()) return {};
  const bool one = unanswered.size() == 1;
  std::string text = fmt::format(
      "UNANSWERED:{}-psyche leaves {} unanswered: {} held for another try after its turn "
      "failed, and the sign-off ends the pair first. {}:\n",
      self_id, one ? std::string("1 message") : fmt::format("{} messages", unanswered.size()),
      one ? "it was" : "each was",
      one ? "Tell its sender if it matters" : "Tell their senders if they matter");
  for (const auto& gist : unanswered) {
    const std::string sender = sender_shown(gist.sender);
    const std::string who = sender.empty()      ? std::string("without a sender")
                            : sender == self_id ? std::string("from you")
                                                : "from " + sender;
    // The sender's words come last, after yav's label: none of them can begin a line.
    text += fmt::format("  {}, it began: {}\n", who, gist.first_line);
  }
  return text;
}

std::string unfiled_at_signoff_text(std::string_view self_id,
                                    const std::vector<UnfiledSummary>& unfiled) {
  if (unfiled.empty()) return {};
  const bool one = unfiled.size() == 1;
  std::string text =
      one ? fmt::format(
                "UNFILED:{}-psyche leaves 1 echo commune summary unfiled: yav's own summary of "
                "this agent's recent work, held for another try after its turn failed, is not "
                "in the agent's memory; no one sent it, so there is no sender to tell:\n",
                self_id)
          : fmt::format(
                "UNFILED:{}-psyche leaves {} echo commune summaries unfiled: yav's own summaries "
                "of this agent's recent work, each held for another try after its turn failed, "
                "are not in the agent's memory; no one sent them, so there is no sender to "
                "tell:\n",
                self_id, unfiled.size());
  for (const auto& summary : unfiled) {
    const std::string when = summary.made_at.empty() ? std::string("at a time it does not name")
                                                     : "at " + sender_shown(summary.made_at);
    text += fmt::format("  made {}, it began: {}\n", when, summary.first_line);
  }
  return text;
}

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
  // Named before the Psyche hears of the sign-off, so that its wrapper, ending the pair,
  // finds them marked.
  if (has_psyche) name_held_messages(self_id, psyche_id, outcome);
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
  if (auto dir = home::perch_dir(self_id)) {
    outcome.listener_ran = !transport::perch_listener_pids(self_id, *dir).empty();
    transport::stop_listening_perch(self_id, *dir);
  }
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
