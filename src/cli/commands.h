// The records of one parsed invocation: one struct per subcommand, its fields named by the
// argument ids and declared in the order of the command's table (command_tables.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace yav::cli {

// The subcommands of `yav live`, in registration order.
namespace live {

/// `live start <ID> [--period <PERIOD>] [--pulse-psyche]`
struct Start {
  std::string id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  bool operator==(const Start&) const = default;
};

/// `live stop [ID] [--all]`
struct Stop {
  std::optional<std::string> id{};
  bool all = false;
  bool operator==(const Stop&) const = default;
};

/// `live list [--all | --offline] [--here] [--verbose]`
struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  bool operator==(const List&) const = default;
};

/// `live commune [SELF_ID]`; the body comes from standard input.
struct Commune {
  std::optional<std::string> self_id{};
  bool operator==(const Commune&) const = default;
};

/// `live pulse-wait <SECONDS>`
struct PulseWait {
  std::uint64_t seconds = 0;
  bool operator==(const PulseWait&) const = default;
};

/// `live list-psyches`
struct ListPsyches {
  bool operator==(const ListPsyches&) const = default;
};

/// `live psyche-download [SELF_ID]`
struct PsycheDownload {
  std::optional<std::string> self_id{};
  bool operator==(const PsycheDownload&) const = default;
};

/// `live clear-psyche [SELF_ID]`
struct ClearPsyche {
  std::optional<std::string> self_id{};
  bool operator==(const ClearPsyche&) const = default;
};

/// `live suppress-drift <SELF_ID> <PROJECT>`
struct SuppressDrift {
  std::string self_id{};
  std::string project{};
  bool operator==(const SuppressDrift&) const = default;
};

/// `live revive <ID> [--period <PERIOD>] [--pulse-psyche]`
struct Revive {
  std::string id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  bool operator==(const Revive&) const = default;
};

/// `live boot-spine <ID>`
struct BootSpine {
  std::string id{};
  bool operator==(const BootSpine&) const = default;
};

/// `live signoff <ID> [HAS_PSYCHE] [-m <MESSAGE>]`
struct Signoff {
  std::string id{};
  std::optional<std::string> has_psyche{};
  std::optional<std::string> message{};
  bool operator==(const Signoff&) const = default;
};

/// `live amend-signoff <SELF_ID> [MESSAGE]...`
struct AmendSignoff {
  std::string self_id{};
  std::vector<std::string> message{};
  bool operator==(const AmendSignoff&) const = default;
};

/// `live fork <SRC> <NEW_ID> [--period <PERIOD>] [--pulse-psyche]`
struct Fork {
  std::string src{};
  std::string new_id{};
  std::optional<std::uint64_t> period{};
  bool pulse_psyche = false;
  bool operator==(const Fork&) const = default;
};

/// `live pick-spec [--resolve <RESOLVE>]`
struct PickSpec {
  std::optional<std::string> resolve{};
  bool operator==(const PickSpec&) const = default;
};

}  // namespace live

/// One parsed `yav live` subcommand; the order is the registration and help order.
using LiveCommands =
    std::variant<live::Start, live::Stop, live::List, live::Commune, live::PulseWait,
                 live::ListPsyches, live::PsycheDownload, live::ClearPsyche, live::SuppressDrift,
                 live::Revive, live::BootSpine, live::Signoff, live::AmendSignoff, live::Fork,
                 live::PickSpec>;

/// `setup <ID> [MODE]`
struct Setup {
  std::string id{};
  std::string mode{};
  bool operator==(const Setup&) const = default;
};

/// `poll <ID> [MODE] [OPTIONS]`: the listener.
struct Poll {
  std::string id{};
  std::string mode{};
  bool setup = false;
  bool live = false;
  bool psyche = false;
  std::uint64_t timeout = 0;
  std::optional<std::string> session_id{};
  std::optional<std::uint64_t> pulse_interval{};
  std::optional<std::string> parent{};
  bool once = false;
  bool operator==(const Poll&) const = default;
};

/// `send <TARGET> [FROM] [--reply-to <REPLY_TO>] [--deferred]` (hidden alias `deliver`).
struct Send {
  std::string target{};
  std::optional<std::string> from{};
  std::optional<std::string> reply_to{};
  bool deferred = false;
  bool operator==(const Send&) const = default;
};

/// `ring <TARGET> [FROM]` (hidden alias `ask`).
struct Ring {
  std::string target{};
  std::optional<std::string> from{};
  bool operator==(const Ring&) const = default;
};

/// `list [--all | --offline] [--here] [--verbose]`
struct List {
  bool all = false;
  bool offline = false;
  bool here = false;
  bool verbose = false;
  bool operator==(const List&) const = default;
};

/// `whoami`
struct Whoami {
  bool operator==(const Whoami&) const = default;
};

/// `stop [ID] [--all]`
struct Stop {
  std::optional<std::string> id{};
  bool all = false;
  bool operator==(const Stop&) const = default;
};

/// `cleanup-session [SESSION_ID]`
struct CleanupSession {
  std::optional<std::string> session_id{};
  bool operator==(const CleanupSession&) const = default;
};

/// `gsd-setup`
struct GsdSetup {
  bool operator==(const GsdSetup&) const = default;
};

/// `reboot [ID]`
struct Reboot {
  std::optional<std::string> id{};
  bool operator==(const Reboot&) const = default;
};

/// `signoff <ID> [HAS_PSYCHE]` (hidden, deprecated).
struct Signoff {
  std::string id{};
  std::optional<std::string> has_psyche{};
  bool operator==(const Signoff&) const = default;
};

/// `stash <ID> [HAS_PSYCHE]` (hidden, deprecated).
struct Stash {
  std::string id{};
  std::optional<std::string> has_psyche{};
  bool operator==(const Stash&) const = default;
};

/// `reply <SENDER> [MY_ID]` (hidden, deprecated).
struct Reply {
  std::string sender{};
  std::optional<std::string> my_id{};
  bool operator==(const Reply&) const = default;
};

/// `session-resume`
struct SessionResume {
  bool operator==(const SessionResume&) const = default;
};

/// `plugin-session-start`: the SessionStart hook.
struct PluginSessionStart {
  bool operator==(const PluginSessionStart&) const = default;
};

/// `sync-pull-async --agent <AGENT> [--project <PROJECT>]`
struct SyncPullAsync {
  std::string agent{};
  std::optional<std::string> project{};
  bool operator==(const SyncPullAsync&) const = default;
};

/// `psyche-sync-setup [--disable]`
struct PsycheSyncSetup {
  bool disable = false;
  bool operator==(const PsycheSyncSetup&) const = default;
};

/// `live <COMMAND>`
struct Live {
  LiveCommands command{};
  bool operator==(const Live&) const = default;
};

/// `new-alarm <SELF_ID> <TIME_SPEC> [--message-file <MESSAGE_FILE>] [MESSAGE]...`
struct NewAlarm {
  std::string self_id{};
  std::string time_spec{};
  std::optional<std::filesystem::path> message_file{};
  std::vector<std::string> message{};
  bool operator==(const NewAlarm&) const = default;
};

/// `version-remind <OLD>` (hidden, deprecated).
struct VersionRemind {
  std::string old{};
  bool operator==(const VersionRemind&) const = default;
};

/// `hook-subagent-start` (hidden): SubagentStart hook, JSON on standard input.
struct HookSubagentStart {
  bool operator==(const HookSubagentStart&) const = default;
};

/// `hook-subagent-stop` (hidden): SubagentStop hook, JSON on standard input.
struct HookSubagentStop {
  bool operator==(const HookSubagentStop&) const = default;
};

/// `list-working [SELF_ID]`
struct ListWorking {
  std::optional<std::string> self_id{};
  bool operator==(const ListWorking&) const = default;
};

/// `_psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME> [PULSE_PSYCHE]` (hidden).
struct PsycheWrapper {
  std::string self_id{};
  std::uint64_t period = 0;
  std::uint32_t gen = 0;
  std::string session_name{};
  std::string pulse_psyche{};  ///< on exactly when "1"
  bool operator==(const PsycheWrapper&) const = default;
};

/// `_spine-wrapper <SPINE_ID> <TOUCH_ID>` (hidden).
struct SpineWrapper {
  std::string spine_id{};
  std::string touch_id{};
  bool operator==(const SpineWrapper&) const = default;
};

/// `_touch-wrapper <SPINE_ID> <TOUCH_ID>` (hidden).
struct TouchWrapper {
  std::string spine_id{};
  std::string touch_id{};
  bool operator==(const TouchWrapper&) const = default;
};

/// `hook-check` (hidden): PreToolUse hook, JSON on standard input.
struct HookCheck {
  bool operator==(const HookCheck&) const = default;
};

/// `hook-idle` (hidden): idle Notification hook, JSON on standard input.
struct HookIdle {
  bool operator==(const HookIdle&) const = default;
};

/// `hook-prompt` (hidden): UserPromptSubmit hook, JSON on standard input.
struct HookPrompt {
  bool operator==(const HookPrompt&) const = default;
};

/// `doctor [--fix]`
struct Doctor {
  bool fix = false;
  bool operator==(const Doctor&) const = default;
};

/// `_echo-commune [--force] [--forward-to-self] <SESSION_UUID> <SELF_ID> <PSYCHE_ID>` (hidden).
struct EchoCommune {
  bool force = false;
  bool forward_to_self = false;
  std::string session_uuid{};
  std::string self_id{};
  std::string psyche_id{};
  bool operator==(const EchoCommune&) const = default;
};

/// `hook-stop` (hidden): Stop hook, JSON on standard input.
struct HookStop {
  bool operator==(const HookStop&) const = default;
};

/// `hook-session-end [--session-id <ID>]` (hidden): SessionEnd hook, JSON on standard input.
/// With `--session-id` it is the detached follow-up that finishes that session's clean-up.
struct HookSessionEnd {
  std::optional<std::string> session_id{};
  bool operator==(const HookSessionEnd&) const = default;
};

/// One parsed top-level subcommand; the order is the registration and help order.
using Commands =
    std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, GsdSetup, Reboot,
                 Signoff, Stash, Reply, SessionResume, PluginSessionStart, SyncPullAsync,
                 PsycheSyncSetup, Live, NewAlarm, VersionRemind, HookSubagentStart,
                 HookSubagentStop, ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper,
                 HookCheck, HookIdle, HookPrompt, Doctor, EchoCommune, HookStop,
                 HookSessionEnd>;

/// One accepted invocation. Every accepted invocation names a subcommand, so the command
/// is always present.
struct Cli {
  Commands command;
  bool operator==(const Cli&) const = default;
};

}  // namespace yav::cli
