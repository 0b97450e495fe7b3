// yav: messaging between Claude Code sessions on one machine.
// Parses the invocation into one command and hands it to that command's handler.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/command_tree.h"
#include "cli/commands.h"
#include "cli/parse.h"
#include "platform/system.h"

namespace {

namespace cli = yav::cli;

// One handler per parsed command, each returning the exit status. A command whose
// subsystem is not part of this build says so and exits with 1; wiring a subsystem in
// means replacing its lines here with calls to its handlers.
class Dispatch {
 public:
  explicit Dispatch(std::string path) : path_(std::move(path)) {}

  int operator()(const cli::Setup&) const { return unavailable(); }
  int operator()(const cli::Poll&) const { return unavailable(); }
  int operator()(const cli::Send&) const { return unavailable(); }
  int operator()(const cli::Ring&) const { return unavailable(); }
  int operator()(const cli::List&) const { return unavailable(); }
  int operator()(const cli::Whoami&) const { return unavailable(); }
  int operator()(const cli::Stop&) const { return unavailable(); }
  int operator()(const cli::CleanupSession&) const { return unavailable(); }
  int operator()(const cli::GsdSetup&) const { return unavailable(); }
  int operator()(const cli::Reboot&) const { return unavailable(); }
  int operator()(const cli::Signoff&) const { return unavailable(); }
  int operator()(const cli::Stash&) const { return unavailable(); }
  int operator()(const cli::Reply&) const { return unavailable(); }
  int operator()(const cli::SessionResume&) const { return unavailable(); }
  int operator()(const cli::PluginSessionStart&) const { return unavailable(); }
  int operator()(const cli::SyncPullAsync&) const { return unavailable(); }
  int operator()(const cli::PsycheSyncSetup&) const { return unavailable(); }
  int operator()(const cli::Live& live) const { return std::visit(*this, live.command); }
  int operator()(const cli::NewAlarm&) const { return unavailable(); }
  int operator()(const cli::VersionRemind&) const { return unavailable(); }
  int operator()(const cli::HookSubagentStart&) const { return unavailable(); }
  int operator()(const cli::HookSubagentStop&) const { return unavailable(); }
  int operator()(const cli::ListWorking&) const { return unavailable(); }
  int operator()(const cli::PsycheWrapper&) const { return unavailable(); }
  int operator()(const cli::SpineWrapper&) const { return unavailable(); }
  int operator()(const cli::TouchWrapper&) const { return unavailable(); }
  int operator()(const cli::HookCheck&) const { return unavailable(); }
  int operator()(const cli::HookIdle&) const { return unavailable(); }
  int operator()(const cli::HookPrompt&) const { return unavailable(); }
  int operator()(const cli::Doctor&) const { return unavailable(); }
  int operator()(const cli::EchoCommune&) const { return unavailable(); }

  int operator()(const cli::live::Start&) const { return unavailable(); }
  int operator()(const cli::live::Stop&) const { return unavailable(); }
  int operator()(const cli::live::List&) const { return unavailable(); }
  int operator()(const cli::live::Commune&) const { return unavailable(); }
  int operator()(const cli::live::PulseWait&) const { return unavailable(); }
  int operator()(const cli::live::ListPsyches&) const { return unavailable(); }
  int operator()(const cli::live::PsycheDownload&) const { return unavailable(); }
  int operator()(const cli::live::ClearPsyche&) const { return unavailable(); }
  int operator()(const cli::live::SuppressDrift&) const { return unavailable(); }
  int operator()(const cli::live::Revive&) const { return unavailable(); }
  int operator()(const cli::live::BootSpine&) const { return unavailable(); }
  int operator()(const cli::live::Signoff&) const { return unavailable(); }
  int operator()(const cli::live::AmendSignoff&) const { return unavailable(); }
  int operator()(const cli::live::Fork&) const { return unavailable(); }
  int operator()(const cli::live::PickSpec&) const { return unavailable(); }

 private:
  int unavailable() const {
    fmt::print(stderr, "error: `yav {}` is not available in this build\n", path_);
    return 1;
  }

  std::string path_;  // "send", "live start"
};

}  // namespace

int main(int argc, char** argv) {
  yav::platform::ignore_sigpipe();
  const std::vector<std::string> words(argv, argv + argc);
  auto parsed = cli::parse(words);
  if (!parsed) {
    const cli::ParseOutcome& outcome = parsed.error();
    std::FILE* stream = outcome.is_failure() ? stderr : stdout;
    std::fwrite(outcome.text.data(), 1, outcome.text.size(), stream);
    std::fflush(stream);
    return outcome.exit_status();
  }
  const cli::Commands& command = parsed->command;
  return std::visit(Dispatch(cli::command_path(command)), command);
}
