// yav: messaging between Claude Code sessions on one machine.
// Parses the invocation into one command and hands it to that command's handler.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/print.h"
#include "base/stop.h"
#include "cli/command_tree.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/parse.h"
#include "commune/echo_commune.h"
#include "doctor/doctor.h"
#include "doctor/session_cleanup.h"
#include "home/layout.h"
#include "hooks/alarm_command.h"
#include "hooks/idle_hook.h"
#include "hooks/listener_alarms.h"
#include "hooks/message_hooks.h"
#include "hooks/session_end_hook.h"
#include "hooks/session_resume.h"
#include "hooks/session_start.h"
#include "hooks/started_session.h"
#include "hooks/stop_hook.h"
#include "hooks/version_changelog.h"
#include "hooks/worker_perch.h"
#include "live/agent_commands.h"
#include "live/commands.h"
#include "live/download_payload.h"
#include "live/lifecycle_commands.h"
#include "live/picker_spec.h"
#include "live/spine.h"
#include "platform/arguments.h"
#include "platform/console_text.h"
#include "platform/path_lock.h"
#include "platform/program_to_start.h"
#include "platform/standard_streams.h"
#include "platform/stdin_stream.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "platform/wait_notice.h"
#include "store/stamp.h"
#include "store/sync_commands.h"
#include "transport/commands.h"
#include "transport/poll_listener.h"
#include "wrapper/psyche_wrapper.h"

namespace {

namespace cli = yav::cli;
namespace hooks = yav::hooks;
namespace transport = yav::transport;

// How a command ended: its status, and what a standard output that did not take the
// command's text makes of it.
struct Ended {
  enum class Output {
    Owed,    // the text is the command's work: lost, the command fails
    Report,  // it reports work done (a message delivered): the status stands, the loss is told
    Own,     // the status is fixed, or the command minds its output itself
  };
  // Most handlers give a status alone.
  Ended(int s, Output o = Output::Owed) : status(s), output(o) {}
  int status;
  Output output;
};

// A hook never fails Claude Code's hook: whatever happens inside, its status is 0, also
// when the program has to stop (no home directory, say), or its output cannot be written.
// Inside a session yav itself started (a Psyche's turn, the echo commune's summariser) the
// hooks stay silent.
template <typename F>
Ended run_hook(F&& handler) {
  yav::base::set_stop_exit_status(0);
  if (hooks::is_yav_started_session()) return {0, Ended::Output::Own};
  try {
    (void)handler();
  } catch (...) {
  }
  return {0, Ended::Output::Own};
}

// The exit status of a command that ended as `ended`, once its output is written out. A
// reader that has gone (`yav list | head`) wanted no more: nothing is said, as other tools
// do, and the status is the command's own.
int exit_status(const Ended& ended) {
  if (ended.output == Ended::Output::Own) return ended.status;
  const auto failure = yav::platform::standard_output_failure();
  if (!failure || failure->reader_gone()) return ended.status;
  yav::base::print(stderr, "yav: cannot write to standard output: {}\n", failure->text());
  if (ended.output == Ended::Output::Report || ended.status != 0) return ended.status;
  return 1;
}

// The live-agent layer's services that the session hooks use.
std::optional<std::string> psyche_context(std::string_view self_id) {
  return yav::live::download_payload_for_injection(self_id);
}

// The clean-up of an ended session, as the SessionEnd hook runs it: quietly.
std::size_t session_cleanup(const std::string& session_id, bool finish) {
  return yav::doctor::cleanup_session(session_id, {.finish = finish, .report = false});
}

hooks::SessionStartServices session_start_services() {
  return {psyche_context,
          [] { return yav::base::dump_compact(yav::live::build_spec(std::nullopt)); },
          std::string(cli::kVersion)};
}

// One handler per parsed command, each returning how it ended.
class Dispatch {
 public:
  Ended operator()(const cli::Setup& c) const { return transport::run_setup(c.id, c.mode); }
  Ended operator()(const cli::Poll& c) const {
    const transport::PollOptions o{.id = c.id,
                                   .mode = c.mode,
                                   .setup = c.setup,
                                   .live = c.live,
                                   .psyche = c.psyche,
                                   .timeout_ms = c.timeout,
                                   .session_id = c.session_id,
                                   .pulse_interval = c.pulse_interval,
                                   .parent = c.parent,
                                   .once = c.once,
                                   .version = std::string(cli::kVersion)};
    // A live Self's listener is armed again every few minutes: a Spine that died meanwhile
    // comes back with it.
    if (c.live && !c.psyche) (void)yav::live::bring_back_spine("the listener of " + c.id);
    yav::hooks::ListenerAlarmFile alarms(c.id);
    // Its statuses are fixed (2: a hand-off left to the wrapper), and it ends by itself when
    // its output's reader has gone, leaving the messages it could not print in the spool.
    return {transport::run_poll(o, &alarms), Ended::Output::Own};
  }
  Ended operator()(const cli::Send& c) const {
    return {transport::run_send(c.target, c.from, c.reply_to, c.deferred,
                                transport::standard_input_source()),
            Ended::Output::Report};
  }
  Ended operator()(const cli::Ring& c) const {
    yav::platform::StdinStream input;
    return transport::run_ring(c.target, c.from, input);
  }
  Ended operator()(const cli::List& c) const {
    return transport::run_list({c.all, c.offline, c.here, c.verbose}, false);
  }
  Ended operator()(const cli::Whoami&) const { return transport::run_whoami(); }
  Ended operator()(const cli::Stop& c) const { return transport::run_stop(c.id, c.all); }
  Ended operator()(const cli::CleanupSession& c) const {
    return yav::doctor::run_cleanup_session(c.session_id);
  }
  Ended operator()(const cli::GsdSetup&) const { return yav::live::run_gsd_setup(); }
  Ended operator()(const cli::Reboot& c) const {
    return yav::live::run_reboot(c.id, yav::live::run_revive);
  }
  Ended operator()(const cli::Signoff& c) const {
    return yav::live::run_deprecated_signoff("signoff", c.id, c.has_psyche);
  }
  Ended operator()(const cli::Stash& c) const {
    return yav::live::run_deprecated_signoff("stash", c.id, c.has_psyche);
  }
  Ended operator()(const cli::Reply& c) const {
    const auto input = transport::standard_input_source();
    return {c.my_id ? transport::run_send(*c.my_id, std::nullopt, c.sender, false, input)
                    : transport::run_send(c.sender, std::nullopt, std::nullopt, false, input),
            Ended::Output::Report};
  }
  Ended operator()(const cli::SessionResume&) const {
    return run_hook([] { return hooks::run_session_resume(psyche_context); });
  }
  Ended operator()(const cli::PluginSessionStart&) const {
    return run_hook([] { return hooks::run_plugin_session_start(session_start_services()); });
  }
  Ended operator()(const cli::SyncPullAsync& c) const {
    return {yav::store::run_sync_pull_async(c.agent, c.project), Ended::Output::Own};
  }
  Ended operator()(const cli::PsycheSyncSetup& c) const {
    return yav::store::run_psyche_sync_setup(c.disable);
  }
  Ended operator()(const cli::Live& live) const {
    // A Spine that died is brought back by the next live command, except by one that stops
    // things or boots the Spine itself.
    if (!std::holds_alternative<cli::live::Stop>(live.command) &&
        !std::holds_alternative<cli::live::BootSpine>(live.command)) {
      (void)yav::live::bring_back_spine("a live command");
    }
    return std::visit(*this, live.command);
  }
  Ended operator()(const cli::NewAlarm& c) const {
    yav::platform::StdinStream input;
    return yav::hooks::run_new_alarm(c.self_id, c.time_spec, c.message_file, c.message, input);
  }
  Ended operator()(const cli::VersionRemind& c) const {
    return yav::hooks::run_version_remind(c.old);
  }
  Ended operator()(const cli::HookSubagentStart&) const {
    return run_hook(hooks::run_hook_subagent_start);
  }
  Ended operator()(const cli::HookSubagentStop&) const {
    return run_hook(hooks::run_hook_subagent_stop);
  }
  Ended operator()(const cli::ListWorking& c) const {
    return transport::run_list_working(c.self_id);
  }
  Ended operator()(const cli::PsycheWrapper& c) const {
    return yav::wrapper::run_psyche_wrapper(c.self_id, c.period, c.gen, c.session_name,
                                            c.pulse_psyche);
  }
  Ended operator()(const cli::SpineWrapper& c) const {
    return yav::live::run_spine_wrapper(c.spine_id, c.touch_id);
  }
  Ended operator()(const cli::TouchWrapper& c) const {
    return yav::live::run_touch_wrapper(c.spine_id, c.touch_id, session_cleanup);
  }
  Ended operator()(const cli::HookCheck&) const { return run_hook(hooks::run_hook_check); }
  Ended operator()(const cli::HookIdle&) const { return run_hook(hooks::run_hook_idle); }
  Ended operator()(const cli::HookPrompt&) const {
    // At each prompt of a live Self: its stored context pulled, and a Spine that died brought
    // back.
    return run_hook([] {
      return hooks::run_hook_prompt([](const hooks::SelfPerch& perch) {
        hooks::start_sync_pull_async(perch);
        (void)yav::live::bring_back_spine("the prompt hook of " + perch.id);
      });
    });
  }
  Ended operator()(const cli::Doctor& c) const { return yav::doctor::run_doctor(c.fix); }
  Ended operator()(const cli::EchoCommune& c) const {
    return yav::commune::run_echo_commune(
        {c.force, c.forward_to_self, c.session_uuid, c.self_id, c.psyche_id});
  }
  Ended operator()(const cli::HookStop&) const {
    return run_hook([] { return hooks::run_hook_stop(cli::kVersion); });
  }
  Ended operator()(const cli::HookSessionEnd& c) const {
    return run_hook([&] {
      return c.session_id ? hooks::run_hook_session_end_follow_up(*c.session_id, session_cleanup)
                          : hooks::run_hook_session_end(session_cleanup);
    });
  }

  Ended operator()(const cli::live::Start& c) const {
    return yav::live::run_start(c.id, c.period, c.pulse_psyche);
  }
  Ended operator()(const cli::live::Stop& c) const { return yav::live::run_live_stop(c.id, c.all); }
  Ended operator()(const cli::live::List& c) const {
    return transport::run_list({c.all, c.offline, c.here, c.verbose}, true);
  }
  Ended operator()(const cli::live::Commune& c) const {
    yav::platform::StdinStream input;
    return {transport::run_live_commune(
                c.self_id, input, [] { return yav::store::event_attrs(yav::store::stamp()); }),
            Ended::Output::Report};
  }
  Ended operator()(const cli::live::PulseWait& c) const {
    return yav::live::run_pulse_wait(c.seconds);
  }
  Ended operator()(const cli::live::ListPsyches&) const { return yav::live::run_list_psyches(); }
  Ended operator()(const cli::live::PsycheDownload& c) const {
    return yav::live::run_psyche_download(c.self_id);
  }
  Ended operator()(const cli::live::ClearPsyche& c) const {
    return yav::live::run_clear_psyche(c.self_id);
  }
  Ended operator()(const cli::live::SuppressDrift& c) const {
    return yav::live::run_suppress_drift(c.self_id, c.project);
  }
  Ended operator()(const cli::live::Revive& c) const {
    return yav::live::run_revive(c.id, c.period, c.pulse_psyche);
  }
  Ended operator()(const cli::live::BootSpine& c) const { return yav::live::run_boot_spine(c.id); }
  Ended operator()(const cli::live::Signoff& c) const {
    return yav::live::run_signoff(c.id, c.has_psyche, c.message);
  }
  Ended operator()(const cli::live::AmendSignoff& c) const {
    return yav::live::run_amend_signoff(c.self_id, c.message);
  }
  Ended operator()(const cli::live::Fork& c) const {
    return yav::live::run_fork(c.src, c.new_id, c.period, c.pulse_psyche, yav::live::run_start);
  }
  Ended operator()(const cli::live::PickSpec& c) const {
    return yav::live::run_pick_spec(c.resolve);
  }
};

}  // namespace

int main(int argc, char** argv) {
  yav::platform::hold_missing_standard_streams();
  yav::platform::use_binary_standard_streams();
  yav::platform::ignore_sigpipe();
  // Where a system that cannot lock a folder keeps the folder's lock: in the home, which
  // every process of the user shares (not the temporary folder, which a shell may change).
  yav::platform::set_directory_lock_folder([] { return yav::home::qvl_home() / "locks"; });
  // A command held by another process's lock or busy database says why it does not go on.
  yav::platform::set_wait_notice([](const std::filesystem::path& file) {
    yav::base::print(stderr, "yav: waiting for {}, which another process holds\n",
                     yav::platform::utf8_of(file));
  });
  // The name this program was started under, learnt before anything else: an update may
  // rename its folder away later, and whatever starts yav again or names it in a command
  // (a hand-off, a re-arm notice, a revive) then still finds the program installed now.
  (void)yav::platform::program_to_start();
  const std::vector<std::string> words = yav::platform::command_line_words(argc, argv);
  auto parsed = cli::parse(words);
  if (!parsed) {
    const cli::ParseOutcome& outcome = parsed.error();
    std::FILE* stream = outcome.is_failure() ? stderr : stdout;
    (void)yav::platform::write_text(stream, outcome.text);
    return exit_status(outcome.exit_status());
  }
  const cli::Commands& command = parsed->command;
  return exit_status(std::visit(Dispatch{}, command));
}
