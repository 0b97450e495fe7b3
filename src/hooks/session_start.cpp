/*
 * Runs the SessionStart hook. It records the session's environment and id, snapshots the perch's
 * prior session id before the lookup by session id rewrites it, switches version and mirrors
 * settings, then builds the start context. That context is either a re-orientation after a clear
 * or compact, or the picker and active-perch blocks, followed by the further session blocks in
 * both cases. All of it is emitted at once, and the re-orientation follow-up runs only after that.
 */
#include "hooks/session_start.h"

#include "base/parent_process.h"
#include "home/layout.h"
#include "hooks/env_file.h"
#include "hooks/hook_input.h"
#include "hooks/hook_output.h"
#include "hooks/perch_lookup.h"
#include "hooks/reorientation.h"
#include "hooks/session_blocks.h"
#include "hooks/settings_mirror.h"
#include "hooks/version_trampoline.h"
#include "platform/system.h"

namespace yav::hooks {

namespace {

// None when the input lacks a non-empty session_id or the id fails the plausibility test, so both
// callers below then do nothing.
std::optional<std::string> input_session_id(std::string_view input) {
  auto sid = read_hook_fields(input, {"session_id"}).get_nonempty("session_id");
  if (!sid || !is_plausible_session_id(*sid)) return std::nullopt;
  return sid;
}

}  // namespace

std::optional<std::string> snapshot_prior_session_id(std::string_view input) {
  if (!input_session_id(input)) return std::nullopt;
  auto perch = find_perch_by_parent_pid();
  if (!perch) return std::nullopt;
  auto info = base::read_info_file(home::info_file_at(perch->dir));
  if (!info || info->session_id.empty()) return std::nullopt;
  return info->session_id;
}

void refresh_info_json_session_id(std::string_view input) {
  auto sid = input_session_id(input);
  if (!sid) return;
  // Found by the parent process, the record is rewritten to the new id by the lookup.
  (void)find_perch_by_session(*sid);
}

SessionStartContext session_start_context(std::string_view input,
                                          const SessionStartServices& services) {
  // The facts carry no perch and not-live unless the re-orientation branch fills them in.
  SessionStartFacts facts{input, std::nullopt, false, false, services.program_version};
  SessionStartContext out;
  std::string& context = out.text;
  auto append = [&](const std::string& block) {
    if (block.empty()) return;
    // Starts each block on its own line: "a" then "b" gives "a\nb", and "a\n" then "b" also gives
    // "a\nb", with no blank line between.
    if (!context.empty() && !context.ends_with('\n')) context += '\n';
    context += block;
  };
  if (auto r = reorient_if_needed(input)) {
    facts.perch_id = r->perch_id;
    facts.is_live = r->is_live;
    facts.reoriented = true;
    append(r->block);
    out.reorientation = std::move(r);
  } else {
    const auto env = AutoPickEnvSnapshot::capture();
    const auto src = parse_auto_pick_source_input(input);
    // Attachment is judged by the parent process only, before any perch blocks are built.
    const bool attached = find_perch_by_parent_pid().has_value();
    if (should_emit_auto_pick(env, src, attached) && services.pick_spec_json) {
      append(auto_pick_block(services.pick_spec_json()));
    }
    // A scripted session that opts out of the resume gets no perch blocks either.
    if (!env.skip_resume) {
      append(active_perch_context(services.psyche_context, base::get_parent_pid()));
    }
  }
  for (const auto& block : extra_session_blocks(facts)) append(block);
  return out;
}

int run_plugin_session_start(const SessionStartServices& services) {
  write_env_vars();
  const std::string input = read_hook_input();
  write_session_id(input);
  // Must run before the refresh on the next line, which overwrites the record's session_id.
  const auto prior = snapshot_prior_session_id(input);
  refresh_info_json_session_id(input);
  version_trampoline();
  sync_settings_json();
  const SessionStartContext context = session_start_context(input, services);
  emit_hook_context("SessionStart", context.text);
  // The agent's re-orientation is out before its Psyche is asked for anything.
  if (context.reorientation) follow_up_reorientation(*context.reorientation, prior);
  return 0;
}

}  // namespace yav::hooks
