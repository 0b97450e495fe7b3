// The echo commune: one low-cost Claude Code run summarises the newest lines of a Self's
// transcript, and each brief of its answer reaches the Psyche (and, when asked, the Self)
// as an `echo_commune` EVENT line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child.h"
#include "store/stamp.h"

namespace yav::commune {

/// The note every brief carries.
inline constexpr std::string_view kEchoCommuneNote = "Echo commune brief \u2014 auto-fired";
/// The line that separates two briefs in the summariser's answer.
inline constexpr std::string_view kBriefSeparator = "===BRIEF===";
/// The most bytes of transcript one run summarises (the newest lines are kept).
inline constexpr std::uint64_t kExcerptCap = 64 * 1024;
/// How long the summariser may run before it is stopped (YAV_ECHO_COMMUNE_TIMEOUT_SECS
/// overrides it).
inline constexpr std::chrono::seconds kSummariserLimit{300};

/// The summariser's time limit: kSummariserLimit or the override.
std::chrono::seconds summariser_limit();

/// `<EVENT type="echo_commune" from=… timestamp=…{stamp} note=…>{body}</EVENT>`, attributes
/// and body escaped so that the line holds no raw `<`, `>`, `"` or line feed of its own.
std::string compose_echo_commune_event(std::string_view from, std::string_view timestamp,
                                       const store::Stamp& stamp, std::string_view note,
                                       std::string_view body);

/// Psyche delivery (target, body) and Self delivery (target, sender, body).
using PsycheDelivery = std::function<void(std::string_view, std::string_view)>;
using SelfDelivery = std::function<void(std::string_view, std::string_view, std::string_view)>;

/// Delivers each non-empty brief, in order, to the Psyche and, with `forward_to_self`, right
/// after to the Self with the sender `<self_id>-psyche`. Never stops early.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const store::Stamp& stamp, bool forward_to_self,
                              const PsycheDelivery& to_psyche, const SelfDelivery& to_self);

/// The summariser child: `claude -p --model haiku --effort low --output-format json
/// --disable-slash-commands --allowed-tools "…" --add-dir <first> --add-dir <second>` in
/// `cwd`, without YAV_SESSION_ID and with YAV_ECHO_COMMUNE=1. The caller adds the prompt
/// (standard input) and the time limit.
platform::ChildSpec build_haiku_cmd(const std::filesystem::path& cwd,
                                    const std::filesystem::path& first_dir,
                                    const std::filesystem::path& second_dir);

/// The transcript of `session_id`: `<projects>/<encoded project_dir>/<id>.jsonl` when
/// `project_dir` is given and that file exists, else the first `<projects>/*/<id>.jsonl`.
std::optional<std::filesystem::path> find_transcript(
    std::string_view session_id, const std::optional<std::filesystem::path>& project_dir);

/// The prompt: what to write, the Self's context blocks and the excerpt's lines as text.
std::string compose_summariser_prompt(std::string_view self_id, std::string_view context_blocks,
                                      std::string_view excerpt_name, std::string_view excerpt);

/// The reply text of a `--output-format json` answer: its "result" when it is one JSON
/// object that is not an error; none otherwise.
std::optional<std::string> summariser_reply(std::string_view output);

/// The briefs of a reply: the pieces between separator lines, each trimmed.
std::vector<std::string> split_briefs(std::string_view reply);

/// The parsed `_echo-commune` invocation.
struct EchoCommuneRequest {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid;
  std::string self_id;
  std::string psyche_id;
};

/// `_echo-commune`: one run, under the Self's echo-commune lock. The cursor
/// `.last-commune-epoch` moves only after a brief was delivered, to the newest line the
/// excerpt held; the excerpt file is removed after the run. Returns the exit status.
int run_echo_commune(const EchoCommuneRequest& request);

}  // namespace yav::commune
