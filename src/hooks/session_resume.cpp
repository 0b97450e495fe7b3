/*
 * Builds the text the resume hook prints: for each perch attached to this Claude Code process, a
 * block telling the agent which id it holds and how to use it. active_perch_context walks every
 * perch on disk, drops Psyche, Spine, Touch and worker perches, dead ones and those of another
 * parent, then adds a live or non-live block, any Psyche context and an orphan warning when no
 * listener is alive. reorientation_block reuses the same two blocks for the clear and compact
 * path. run_session_resume reads and discards the hook input before writing the text to standard
 * output.
 */
#include "hooks/session_resume.h"

#include <fmt/format.h>

#include <cstdio>

#include "base/agent_ids.h"
#include "base/parent_process.h"
#include "base/utf8.h"
#include "home/layout.h"
#include "home/perch_enum.h"
#include "hooks/hook_input.h"
#include "platform/console_text.h"
#include "platform/process.h"
#include "platform/system.h"

namespace yav::hooks {

using base::PerchState;

namespace {

bool alive(std::uint32_t pid) {
  return platform::is_process_alive(pid);
}

}  // namespace

// Each {0} is the perch id; the block ends with a line feed so several blocks concatenate cleanly.
std::string non_live_perch_block(std::string_view id) {
  return fmt::format(
      "<yav-active-perch id=\"{0}\" live=\"false\">\n"
      "You have an active yav listener running as \"{0}\".\n"
      "\n"
      "Key commands:\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML "
      "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with \"$YAV\" "
      "send --reply-to <sender>.\n"
      "- Send messages: \"$YAV\" send <target> {0}    (fire-and-forget)\n"
      "- Wait for reply: \"$YAV\" ring <target> {0}   (blocking)\n"
      "- Reply to inbound: \"$YAV\" send --reply-to <sender> {0}\n"
      "- List active agents: \"$YAV\" list\n"
      "- Stop listening: /qvl:force-stop {0}\n"
      "\n"
      "DO NOT run /qvl:ready -- your listener is already active.\n"
      "</yav-active-perch>\n",
      id);
}

// Same layout as the non-live block, plus the Psyche, commune, alarm and stay-idle lines that only
// a live Self needs.
std::string live_perch_block(std::string_view id) {
  return fmt::format(
      "<yav-active-perch id=\"{0}\" live=\"true\">\n"
      "You have an active live agent session running as \"{0}\".\n"
      "\n"
      "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
      "\n"
      "Key commands:\n"
      "- Send context updates: /qvl:commune (canonical \u2014 Write tool to "
      ".claude/{0}-commune.md per the skill)\n"
      "- Messages arrive via Monitor stream EVENT envelope (primary) or as <yav_messages> XML "
      "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with \"$YAV\" "
      "send --reply-to <sender>.\n"
      "- Send messages: \"$YAV\" send <target> {0}    (fire-and-forget)\n"
      "- Wait for reply: \"$YAV\" ring <target> {0}   (blocking)\n"
      "- Reply to inbound: \"$YAV\" send --reply-to <sender> {0}\n"
      "- Schedule reminders: \"$YAV\" new-alarm {0} <time> -- <message>\n"
      "- Stop session: /qvl:force-stop {0}\n"
      "\n"
      "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
      "Wait for user input or a background task to complete.\n"
      "\n"
      "DO NOT run /qvl:live or /qvl:ready -- your session is already active.\n"
      "</yav-active-perch>\n",
      id);
}

// Trailing white space of the payload is trimmed and the closing tag follows directly, so a
// payload "notes" with two line feeds yields "notes</psyche-context>".
std::string psyche_context_block(std::string_view id, std::string_view payload) {
  return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id,
                     base::trim_end_white_space(payload));
}

// Printed after a live perch's own blocks when its listener process is gone; it gives both the
// Monitor and the Bash way to listen again.
std::string orphan_warning_block(std::string_view id) {
  return fmt::format(
      "<yav_orphan_warning id=\"{0}\">\n"
      "Your live perch exists but has no active poll listener. Messages will be queued but not "
      "delivered until you re-poll.\n"
      "\n"
      "To resume listening (primary): run this via the Monitor tool with timeout_ms: 600000 and "
      "description \u00ab qvl event \u00bb:\n"
      "\"$YAV\" poll {0} listen --live\n"
      "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
      "each message.\n"
      "\n"
      "Or revive the full live session (restarts Psyche too):\n"
      "\"$YAV\" live revive {0}\n"
      "</yav_orphan_warning>\n",
      id);
}

// {2} nests the whole live or non-live perch block, and {3} adds the echo commune note only for a
// live perch; unlike the other blocks this one has no final line feed.
std::string reorientation_block(std::string_view id, bool is_live) {
  return fmt::format(
      "<quorvanel-reorientation id=\"{0}\" live=\"{1}\">\n"
      "Your conversation was just cleared or compacted. You are still \"{0}\", and this perch "
      "is still yours: do not set up a new listener or a new live session.\n"
      "{2}"
      "{3}"
      "</quorvanel-reorientation>",
      id, is_live ? "true" : "false", is_live ? live_perch_block(id) : non_live_perch_block(id),
      is_live ? "Your Psyche keeps your context; its echo-commune brief of the session that just "
                "ended arrives as a message.\n"
              : "");
}

std::string active_perch_context(const PsycheContextSource& psyche_context,
                                 std::optional<std::uint32_t> claude_pid) {
  std::string out;
  for (const auto& entry : home::enumerate_perches()) {
    const auto& info = entry.info;
    const PerchState s = info.state;
    // Only Self-side perches produce blocks; Psyche, Spine and Touch perches are skipped.
    if (s == PerchState::Psyche || s == PerchState::Spine || s == PerchState::Touch) continue;
    if (home::is_worker_perch_path(entry.dir) || home::is_worker_perch(entry.id)) continue;
    // A perch whose pid is not a number is kept; only one whose recorded pid is no longer alive is
    // dropped.
    if (auto pid = info.pid.as_number(); pid && !alive(*pid)) continue;
    // With claude_pid 4100, a perch recording parent 4100 is kept and one recording 5200 skipped;
    // an unknown claude_pid or a perch with no parent recorded is not filtered here.
    if (claude_pid && info.parent_pid && *info.parent_pid != *claude_pid) continue;
    const std::string& id = entry.id;
    if (s != PerchState::Live) {
      out += non_live_perch_block(id);
      continue;
    }
    // Records a re-attach of this id in a file under the working directory's .claude folder, once
    // per live perch listed.
    base::bump(".claude/LIVE_AGENT_IDS.json", id, base::BumpKind::ReAttach);
    out += live_perch_block(id);
    // The source is an optional function; an empty one, or a lookup that gives nothing, adds no
    // Psyche context.
    if (psyche_context) {
      if (auto payload = psyche_context(id)) out += psyche_context_block(id, *payload);
    }
    std::optional<std::uint32_t> listener;
    // The listener pid comes from the perch's own directory; when the directory or the pid cannot
    // be found, the perch is treated as orphaned.
    if (auto flat = home::perch_dir(id)) listener = base::get_pid_from_info(*flat);
    if (!listener || !alive(*listener)) out += orphan_warning_block(id);
  }
  return out;
}

int run_session_resume(const PsycheContextSource& psyche_context) {
  (void)read_hook_input();
  // A scripted session that opts out of the resume (the variable counts whatever its value).
  if (platform::get_env("YAV_SKIP_RESUME")) return 0;
  // The hook's parent process id narrows the list to perches that record that process as their
  // parent.
  const std::string text = active_perch_context(psyche_context, base::get_parent_pid());
  // When no perch qualifies the text is empty and nothing is written.
  platform::write_text(stdout, text);
  std::fflush(stdout);
  return 0;
}

}  // namespace yav::hooks
