// The grammar of `yav`: one table per command, binding each record of commands.h to its
// word, about text and arguments. Fields are listed in the record's declaration order, which
// is also the order of the positionals and of the options in help. The order of the
// commands themselves is the order of the alternatives of `Commands` and `LiveCommands`.
#pragma once

#include "cli/command_table.h"
#include "cli/commands.h"

namespace yav::cli {

// Name and about text of the root CommandSpec, kRoot in command_tree.cpp, which takes no arguments
// of its own and carries the version option.
inline constexpr std::string_view kRootName = "yav";
inline constexpr std::string_view kRootAbout = "Doderad yav messaging for Claude Code";
// About text of the `help` subcommand that command_tree.cpp appends after the last command at
// every level, and the help text of its single list argument, which takes the words of the
// subcommand to describe.
inline constexpr std::string_view kHelpCommandAbout =
    "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view kHelpCommandArgHelp = "Print help for the subcommand(s)";

// ---- live subcommands ----

inline constexpr std::string_view kPulsePsycheSeeStart = "260523-648: see LiveCommands::Start";

// Each overload is picked by the tag Of<T> and evaluated at compile time by command_tree.cpp, so
// it must stay constexpr. Arguments follow live::Start's field order: id, period, pulse_psyche.
// The plain string id is a required positional, the optional period becomes --period <PERIOD>, and
// the flag pulse_psyche is written --pulse-psyche, since long names compare with underscores and
// dashes as equal.
constexpr auto table(Of<live::Start>) {
  using T = live::Start;
  return command<T>(
      "start", "Start a live agent", positional(&T::id, "id"), option(&T::period, "period"),
      flag(&T::pulse_psyche, "pulse_psyche")
          .help("260523-648: when set, routine cadence wakes (PULSE_TRIGGER) invoke the "
                "Psyche LLM resume turn. When unset (default), cadence wakes fire only the "
                "echo-commune gate"));
}

// The optional id and --all are tied by no rule here, so `live stop`, `live stop bob` and `live
// stop bob --all` all pass this table.
constexpr auto table(Of<live::Stop>) {
  using T = live::Stop;
  return command<T>("stop", "Stop a live agent or all live agents", positional(&T::id, "id"),
                    flag(&T::all, "all"));
}

// excludes("all") names another flag's id in this same table, so `live list --offline --all` is
// refused while `live list --offline --here` is accepted; the four flags keep live::List's field
// order for help.
constexpr auto table(Of<live::List>) {
  using T = live::List;
  return command<T>(
      "list",
      "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for "
      "the full info.json dump and pending counts. Use --all to include offline, --offline for "
      "offline-only, --here to filter by current repo",
      flag(&T::all, "all").help("Include offline live agents alongside online ones"),
      flag(&T::offline, "offline")
          .help("Show only offline live agents (mutually exclusive with --all)")
          .excludes("all"),
      flag(&T::here, "here")
          .help("Filter live agents by current-cwd repo-name overlap (project_history)"),
      flag(&T::verbose, "verbose")
          .help("Show full per-agent info.json dump and pending count. Default emits one "
                "terse `{TAG}:{id}` line per agent"));
}

// self_id is optional, so a bare `live commune` parses; the message body is not an argument and
// comes from standard input.
constexpr auto table(Of<live::Commune>) {
  using T = live::Commune;
  return command<T>("commune", "Send a communal update (reads message body from stdin)",
                    positional(&T::self_id, "self_id"));
}

// seconds is an unsigned 64-bit field with no default, so the positional is required.
constexpr auto table(Of<live::PulseWait>) {
  using T = live::PulseWait;
  return command<T>("pulse-wait", "Wait for a pulse", positional(&T::seconds, "seconds"));
}

// A command with no fields: kArgsOf in command_tree.cpp yields an empty argument array for it.
constexpr auto table(Of<live::ListPsyches>) {
  return command<live::ListPsyches>("list-psyches", "List psyche processes");
}

// The optional self_id makes this positional optional.
constexpr auto table(Of<live::PsycheDownload>) {
  using T = live::PsycheDownload;
  return command<T>("psyche-download", "Download psyche state", positional(&T::self_id, "self_id"));
}

// Same shape as psyche-download: one optional self_id positional.
constexpr auto table(Of<live::ClearPsyche>) {
  using T = live::ClearPsyche;
  return command<T>("clear-psyche", "Clear psyche state", positional(&T::self_id, "self_id"));
}

// Two required positionals, taken in declaration order: `live suppress-drift bob web` gives
// self_id "bob" and project "web".
constexpr auto table(Of<live::SuppressDrift>) {
  using T = live::SuppressDrift;
  return command<T>(
      "suppress-drift",
      "Write a per-(self_id, project) drift suppression marker so future psyche-download "
      "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)",
      positional(&T::self_id, "self_id"), positional(&T::project, "project"));
}

// The same arguments as live start, in the same field order; the pulse_psyche help reuses
// kPulsePsycheSeeStart instead of repeating start's text.
constexpr auto table(Of<live::Revive>) {
  using T = live::Revive;
  return command<T>("revive", "Revive a live agent", positional(&T::id, "id"),
                    option(&T::period, "period"),
                    flag(&T::pulse_psyche, "pulse_psyche").help(kPulsePsycheSeeStart));
}

// One required id positional.
constexpr auto table(Of<live::BootSpine>) {
  using T = live::BootSpine;
  return command<T>("boot-spine", "Start the Spine supervisor", positional(&T::id, "id"));
}

// has_psyche is an optional positional after the required id, as check's order rule demands;
// short_name('m') lets `-m text` stand for --message, and check reserves only -h and -V.
constexpr auto table(Of<live::Signoff>) {
  using T = live::Signoff;
  return command<T>("signoff", "Graceful signoff with INIT_SIGNOFF", positional(&T::id, "id"),
                    positional(&T::has_psyche, "has_psyche"),
                    option(&T::message, "message")
                        .help("Optional final commune message bundled with signoff")
                        .short_name('m'));
}

// message is a vector, so it becomes a trailing list and must stay the last positional: `live
// amend-signoff bob fixed the bug` gives self_id "bob" and message {"fixed", "the", "bug"}.
constexpr auto table(Of<live::AmendSignoff>) {
  using T = live::AmendSignoff;
  return command<T>("amend-signoff", "Amend Psyche context after signoff with additional notes",
                    positional(&T::self_id, "self_id"), positional(&T::message, "message"));
}

// Both ids are required positionals, src first as in the record; the trailing option and flag
// match live start's.
constexpr auto table(Of<live::Fork>) {
  using T = live::Fork;
  return command<T>(
      "fork",
      "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
      "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
      "validated against id_validate regex",
      positional(&T::src, "src")
          .help("Source agent ID — must have an existing context file in "
                "psyches/tracked/"),
      positional(&T::new_id, "new_id").help("New agent ID — must not already have an yavery perch"),
      option(&T::period, "period"),
      flag(&T::pulse_psyche, "pulse_psyche").help(kPulsePsycheSeeStart));
}

// No positionals: the only input is the optional --resolve <RESOLVE>, left empty when not given.
constexpr auto table(Of<live::PickSpec>) {
  using T = live::PickSpec;
  return command<T>(
      "pick-spec",
      "Build an AskUserQuestion-ready JSON spec for /qvl:live no-arg picker. Without --resolve, "
      "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
      "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
      "name",
      option(&T::resolve, "resolve")
          .help("Resolve a user-typed agent name against project + yavery state. When "
                "set, output kind is \"resolve\" instead of auto/pick/prompt-new"));
}

// ---- top-level subcommands ----

constexpr auto table(Of<Setup>) {
  using T = Setup;
  // mode is a plain string, but defaults("listen") makes it optional, so `yav setup bob` yields
  // mode "listen"; the default lets mode follow the required id without breaking check's order
  // rule.
  return command<T>("setup", "Register a perch (listener inbox)", positional(&T::id, "id"),
                    positional(&T::mode, "mode").defaults("listen"));
}

// Two positionals, id and mode (again defaulting to "listen"), then eight options and flags.
// timeout is a plain integer, so defaults("500") gives it a value when --timeout is absent, while
// the optional fields stay empty instead.
constexpr auto table(Of<Poll>) {
  using T = Poll;
  return command<T>(
      "poll", "Poll for incoming messages", positional(&T::id, "id"),
      positional(&T::mode, "mode").defaults("listen"), flag(&T::setup, "setup"),
      flag(&T::live, "live"), flag(&T::psyche, "psyche"),
      option(&T::timeout, "timeout")
          .help("TCP accept timeout in milliseconds (default: 500)")
          .defaults("500"),
      option(&T::session_id, "session_id")
          .help("Use this session ID instead of generating one (accepts Claude Code UUID)"),
      option(&T::pulse_interval, "pulse_interval")
          .help("Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many "
                "seconds with no message"),
      option(&T::parent, "parent")
          .help("Phase 25.4 D-01/D-02: explicit parent id for nested perch-path "
                "composition. When set, perch-path writes (info.json, ready, status, "
                "inbox/) land under `yavery/<parent>/nested/<id>/`. When omitted, behavior "
                "is unchanged (flat). Passed by the Psyche wrapper at "
                "`src/live/wrapper/mod::poll_psyche`. See "
                "`.planning/phases/25.4-.../25.4-CONTEXT.md` (D-02, D-04)"),
      flag(&T::once, "once")
          .help("Exit after delivering one event (legacy one-shot mode for Bash fallback "
                "callers). Default behavior is stream mode (long-running, one <EVENT> line "
                "per delivery)"));
}

// alias("deliver") ends up as the spec's hidden_alias, so `yav deliver` parses to Send too; check
// rejects the alias if it equals any sibling's name or alias.
constexpr auto table(Of<Send>) {
  using T = Send;
  return command<T>(
             "send", "Send a message to a target perch (fire-and-forget)",
             positional(&T::target, "target"), positional(&T::from, "from"),
             option(&T::reply_to, "reply_to").help("Reply to a sender"),
             flag(&T::deferred, "deferred")
                 .help("Deferred delivery: spool only, no TCP wake. Hooks deliver on natural "
                       "cadence"))
      .alias("deliver");
}

// Hidden alias ask, checked like send's deliver against every other top-level word.
constexpr auto table(Of<Ring>) {
  using T = Ring;
  return command<T>("ring", "Send a message and wait for reply (alias: ask)",
                    positional(&T::target, "target"), positional(&T::from, "from"))
      .alias("ask");
}

// The same four flags and exclusion as live list, on a separate record type, so each table keeps
// its own help texts.
constexpr auto table(Of<List>) {
  using T = List;
  return command<T>(
      "list",
      "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for "
      "the full info.json dump and pending counts. Use --all to include offline, --offline for "
      "offline-only, --here to filter by current repo (matched via info.json.project_history "
      "overlap)",
      flag(&T::all, "all").help("Include offline perches alongside online ones"),
      flag(&T::offline, "offline")
          .help("Show only offline perches (mutually exclusive with --all)")
          .excludes("all"),
      flag(&T::here, "here")
          .help("Filter perches by current-cwd repo-name overlap (project_history)"),
      flag(&T::verbose, "verbose")
          .help("Show full per-agent info.json dump and pending count. Default emits one "
                "terse `{TAG}:{id}` line per agent"));
}

// Takes no arguments; its record has no fields.
constexpr auto table(Of<Whoami>) {
  return command<Whoami>("whoami", "Identify which active perch belongs to this session");
}

// The top-level stop, shaped like live stop; the word may repeat because check compares words only
// among siblings.
constexpr auto table(Of<Stop>) {
  using T = Stop;
  return command<T>("stop", "Stop a perch or all perches", positional(&T::id, "id"),
                    flag(&T::all, "all"));
}

// session_id is an optional positional, so the bare word parses.
constexpr auto table(Of<CleanupSession>) {
  using T = CleanupSession;
  return command<T>("cleanup-session", "Clean up a session",
                    positional(&T::session_id, "session_id"));
}

// Takes no arguments.
constexpr auto table(Of<GsdSetup>) {
  return command<GsdSetup>("gsd-setup", "Set up GSD workflow");
}

// The record's id is optional, so this positional is too.
constexpr auto table(Of<Reboot>) {
  using T = Reboot;
  return command<T>("reboot", "Reboot an agent", positional(&T::id, "id"));
}

// hide() sets the spec's hidden bit, yet the word still enters check's duplicate test, so no
// top-level sibling may reuse signoff; live signoff sits on another level and does not clash.
constexpr auto table(Of<Signoff>) {
  using T = Signoff;
  return command<T>("signoff", "Deprecated: use `live signoff` instead", positional(&T::id, "id"),
                    positional(&T::has_psyche, "has_psyche"))
      .hide();
}

// Hidden, with the same positionals as the hidden signoff.
constexpr auto table(Of<Stash>) {
  using T = Stash;
  return command<T>("stash", "Deprecated: use signoff instead", positional(&T::id, "id"),
                    positional(&T::has_psyche, "has_psyche"))
      .hide();
}

// Hidden; sender is required and my_id optional, in that order.
constexpr auto table(Of<Reply>) {
  using T = Reply;
  return command<T>("reply", "Deprecated: use `send --reply-to` instead",
                    positional(&T::sender, "sender"), positional(&T::my_id, "my_id"))
      .hide();
}

// Takes no arguments.
constexpr auto table(Of<SessionResume>) {
  return command<SessionResume>("session-resume", "Resume a session");
}

// Takes no arguments; the about text is its only content.
constexpr auto table(Of<PluginSessionStart>) {
  return command<PluginSessionStart>(
      "plugin-session-start",
      "Plugin SessionStart hook handler (env var injection + session-resume)");
}

// agent is a plain string option while project is optional; commands.h writes only --project in
// brackets.
constexpr auto table(Of<SyncPullAsync>) {
  using T = SyncPullAsync;
  return command<T>(
      "sync-pull-async",
      "Phase 35: fire-and-forget pull for the UserPromptSubmit detached child. Always exits 0; "
      "silent on no-op (D-14). Not user-facing",
      option(&T::agent, "agent"), option(&T::project, "project"));
}

// One flag, false unless --disable is given.
constexpr auto table(Of<PsycheSyncSetup>) {
  using T = PsycheSyncSetup;
  return command<T>(
      "psyche-sync-setup",
      "Phase 35: unified setup driver (auto + manual paths both route through here). "
      "Idempotent; safe to re-run",
      flag(&T::disable, "disable").help("Force-disable sync (D-19 user-driven hard stop)"));
}

// `live` has no arguments of its own; its subcommands are the alternatives of LiveCommands.
constexpr auto table(Of<Live>) {
  // spec_of in command_tree.cpp adds the live subcommands and marks one required; check forbids
  // positionals beside subcommands, so adding one here would stop the build.
  return command<Live>("live", "Live agent subcommands");
}

// The option message_file sits between the positionals; check's order rule skips options, so the
// positional order stays self_id, time_spec, then the trailing list message: `yav new-alarm bob T
// call home` gives time_spec "T" and message {"call", "home"}.
constexpr auto table(Of<NewAlarm>) {
  using T = NewAlarm;
  return command<T>(
      "new-alarm",
      "Schedule a one-shot timed reminder. The Self listener owns firing (relocated under $YAV "
      "in Phase 18.7)",
      positional(&T::self_id, "self_id"), positional(&T::time_spec, "time_spec"),
      option(&T::message_file, "message_file")
          .help("Optional path to a file whose contents are used as the alarm body. Takes "
                "precedence over stdin when set. Positional message args still win over "
                "both (MSYS-safe transports, D-14)"),
      positional(&T::message, "message"));
}

// Hidden, with one required positional, old.
constexpr auto table(Of<VersionRemind>) {
  using T = VersionRemind;
  return command<T>(
             "version-remind",
             "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 "
             "due to infinite-loop risk (sentinel rollback → next Stop fires immediately → "
             "loop). Subcommand retained for any in-flight invocations from older block "
             "payloads; do NOT advertise. Future cleanup: full removal in a later milestone",
             positional(&T::old, "old")
                 .help("The previous version to roll the sentinel back to (e.g. "
                       "`1.10.9`). MUST match the `old` value from the "
                       "<qvl-version-changelog> block Claude received — the "
                       "subcommand has no way to infer it otherwise"))
      .hide();
}

// Hidden and without arguments; per its about text, its input is JSON on standard input.
constexpr auto table(Of<HookSubagentStart>) {
  return command<HookSubagentStart>("hook-subagent-start",
                                    "Hidden: SubagentStart hook handler (reads stdin JSON)")
      .hide();
}

// Hidden and without arguments, like hook-subagent-start.
constexpr auto table(Of<HookSubagentStop>) {
  return command<HookSubagentStop>("hook-subagent-stop",
                                   "Hidden: SubagentStop hook handler (reads stdin JSON)")
      .hide();
}

// One optional self_id positional.
constexpr auto table(Of<ListWorking>) {
  using T = ListWorking;
  return command<T>("list-working", "List active working perches",
                    positional(&T::self_id, "self_id"));
}

// Five positionals in record order; only pulse_psyche, a string defaulting to "0", may be omitted,
// so `_psyche-wrapper bob 300 2 s` gives pulse_psyche "0". period and gen are unsigned integers
// (64 and 32 bits) with no default, so both are required.
constexpr auto table(Of<PsycheWrapper>) {
  using T = PsycheWrapper;
  return command<T>("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                    positional(&T::self_id, "self_id"), positional(&T::period, "period"),
                    positional(&T::gen, "gen"), positional(&T::session_name, "session_name"),
                    positional(&T::pulse_psyche, "pulse_psyche")
                        .help("260523-648: pulse-psyche gate passed as positional "
                              "`\"1\"`/`\"0\"`. Parsed via `arg == \"1\"` inside the dispatch "
                              "arm. Trailing slot per argv ordering `[wrapper, id, period, "
                              "gen, session_name, pulse_psyche]`")
                        .defaults("0"))
      .hide();
}

// Two required positionals, spine_id then touch_id.
constexpr auto table(Of<SpineWrapper>) {
  using T = SpineWrapper;
  return command<T>("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                    positional(&T::spine_id, "spine_id"), positional(&T::touch_id, "touch_id"))
      .hide();
}

// The same arguments as _spine-wrapper, with the same field names.
constexpr auto table(Of<TouchWrapper>) {
  using T = TouchWrapper;
  return command<T>("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                    positional(&T::spine_id, "spine_id"), positional(&T::touch_id, "touch_id"))
      .hide();
}

// Hidden and without arguments.
constexpr auto table(Of<HookCheck>) {
  return command<HookCheck>("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")
      .hide();
}

// Hidden and without arguments.
constexpr auto table(Of<HookIdle>) {
  return command<HookIdle>("hook-idle",
                           "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")
      .hide();
}

// Hidden and without arguments.
constexpr auto table(Of<HookPrompt>) {
  return command<HookPrompt>("hook-prompt",
                             "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")
      .hide();
}

// One flag, false unless --fix is given.
constexpr auto table(Of<Doctor>) {
  using T = Doctor;
  return command<T>(
      "doctor", "Run diagnostic checks on yav/qvl health",
      flag(&T::fix, "fix").help("Auto-fix issues (clean stale perches, registry entries)"));
}

// The flags come first in the record and so in help, but they are options, so the three required
// positionals still parse in order: session_uuid, self_id, psyche_id.
constexpr auto table(Of<EchoCommune>) {
  using T = EchoCommune;
  return command<T>("_echo-commune",
                    "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger "
                    "paths)",
                    flag(&T::force, "force")
                        .help("Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). "
                              "PRESERVES the `YAV_ECHO_COMMUNE` recursion guard and the freshness "
                              "invariant (no `--resume`) unconditionally. Defaults to false so the "
                              "existing Stop-hook and cadence callers stay backward compatible"),
                    flag(&T::forward_to_self, "forward_to_self")
                        .help("Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
                              "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to "
                              "the existing Psyche-bundle delivery. Defaults to false so cadence + "
                              "Stop-hook fires stay Psyche-only"),
                    positional(&T::session_uuid, "session_uuid"),
                    positional(&T::self_id, "self_id"), positional(&T::psyche_id, "psyche_id"))
      .hide();
}

// Hidden and without arguments.
constexpr auto table(Of<HookStop>) {
  return command<HookStop>("hook-stop", "Hidden: Stop hook handler (reads stdin JSON)").hide();
}

// session_id is an option, not a positional, and stays empty when --session-id is absent.
constexpr auto table(Of<HookSessionEnd>) {
  using T = HookSessionEnd;
  return command<T>("hook-session-end",
                    "Hidden: SessionEnd hook handler (reads stdin JSON): stops and cleans the "
                    "ended session's perches",
                    option(&T::session_id, "session_id")
                        .help("Finish the clean-up of this session (the hook's detached "
                              "follow-up; reads no standard input)"))
      .hide();
}

}  // namespace yav::cli
