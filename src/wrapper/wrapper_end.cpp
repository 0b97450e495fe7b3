// The end of a wrapper: the Self is told of an end it did not ask for, or at the pair's end
// of each message still held for another try; the Psyche perch is soft-stopped and the pid
// file goes when it still names this process.
#include <fmt/format.h>

#include <system_error>

#include "base/atomic_write.h"
#include "base/shell_command.h"
#include "base/utf8.h"
#include "home/perch_paths.h"
#include "home/soft_stop.h"
#include "live/start_lock.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {

namespace fs = std::filesystem;

void PsycheWrapper::finish(Ending ending, std::string_view why) {
  if (ending == Ending::Other) {
    tell_self_of_end(why);
  } else {
    // The pair ends: a message held for another try gets none, and the Self hears which.
    give_up_held_messages();
  }
  cleanup();
}

// A Psyche that ends while its Self lives, with no sign-off, would leave the Self talking
// to a spool nobody reads. Not when a stop took the pair down (it removed the pid file
// first) or a start or revive of the agent is at work (it holds the start lock).
void PsycheWrapper::tell_self_of_end(std::string_view why) {
  if (!self_alive()) return;
  auto pid_file = home::psyche_wrapper_pid_file(config_.self_id);
  if (!pid_file) return;
  auto text = base::read_file(*pid_file, platform::Links::Refuse);
  if (!text || base::trim_white_space(*text) != std::to_string(platform::current_pid())) return;
  auto start_lock = live::try_lock_agent_start(config_.self_id);
  if (!start_lock) return;
  const std::string notice = fmt::format(
      "{}{} stopped without a sign-off ({}); `{}` starts it again", kPsycheEndedMarker,
      psyche_id_, why,
      base::shell_command(platform::program_to_start(), {"live", "revive", config_.self_id}));
  bool sent = false;
  try {
    sent = services_.deliver(config_.self_id, psyche_id_, notice);
  } catch (...) {
  }
  log_.log(sent ? fmt::format("told {} that its Psyche ends ({})", config_.self_id, why)
                : fmt::format("could not tell {} that its Psyche ends ({})", config_.self_id, why));
}

void PsycheWrapper::cleanup() {
  if (auto perch = home::nested_perch_dir(config_.self_id, psyche_id_)) {
    home::soft_stop_perch(*perch);
  }
  // The pid file goes only when it names this process, so a reader can tell a pair that
  // ended from a wrapper that died; a successor's or a newer wrapper's file stays.
  if (auto pid_file = home::psyche_wrapper_pid_file(config_.self_id)) {
    auto text = base::read_file(*pid_file, platform::Links::Refuse);
    if (text && base::trim_white_space(*text) == std::to_string(platform::current_pid())) {
      std::error_code ec;
      fs::remove(*pid_file, ec);
    }
  }
}

}  // namespace yav::wrapper
