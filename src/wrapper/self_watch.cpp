// The wrapper's watch on its Self: whether the Self is alive, and, when it is gone for good,
// the orphan path (an echo commune over the Self's session, a grace period, then the
// Psyche's final turn).
#include <fmt/format.h>

#include <system_error>

#include "base/perch_record.h"
#include "home/perch_paths.h"
#include "live/init_signoff.h"
#include "platform/process.h"
#include "store/stamp.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {

namespace fs = std::filesystem;

bool PsycheWrapper::self_ready() const {
  auto perch = home::perch_dir(config_.self_id);
  if (!perch) return false;
  std::error_code ec;
  return fs::exists(home::ready_file_at(*perch), ec);
}

bool PsycheWrapper::self_session_ended() const {
  auto perch = home::perch_dir(config_.self_id);
  if (!perch) return false;
  auto parent = base::get_parent_pid_from_info(*perch);
  return parent && !platform::is_process_alive(*parent);
}

bool PsycheWrapper::self_alive() const {
  auto perch = home::perch_dir(config_.self_id);
  if (!perch || !self_ready()) return false;
  if (auto parent = base::get_parent_pid_from_info(*perch)) {
    return platform::is_process_alive(*parent);
  }
  if (auto pid = base::get_pid_from_info(*perch)) return platform::is_process_alive(*pid);
  return true;
}

bool PsycheWrapper::check_orphan() {
  if (self_alive()) {
    self_seen_alive_ = true;
    return false;
  }
  if (!self_seen_alive_ && !self_ready() && !self_session_ended()) {
    // A Self whose perch is not up yet is not gone; one that never comes up ends the pair
    // after the deadline. A Self whose perch is up but whose Claude Code process has died,
    // or whose recorded Claude Code process is gone, will not come up: gone now.
    if (services_.steady_now() - started_ < limits_.self_start) return false;
    log_.log(fmt::format("Self {} never came up within {}s of the wrapper's start",
                         config_.self_id, limits_.self_start.count()));
  }
  // A sign-off already on its way ends the pair through its own final turn.
  if (init_signoff_pending()) return false;
  auto self_session = [&]() -> std::optional<std::string> {
    auto file = home::info_file(config_.self_id);
    if (!file) return std::nullopt;
    auto info = base::read_info_file(*file);
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
  }();
  if (self_session) {
    log_.log(fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (timeout {}s)",
                         limits_.echo.count()));
    auto outcome = dispatch_orphan_fire(config_.exe, *self_session, config_.self_id, psyche_id_,
                                        limits_.echo);
    if (outcome.spawned) {
      log_.log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}",
                           outcome.exit_code, outcome.stdout_bytes, outcome.stderr_bytes));
    } else {
      log_.log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", outcome.error));
    }
  } else {
    log_.log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
  }
  log_.log(
      "Self parent session is gone (orphan detected via parent_pid), entering grace period "
      "before INIT_SIGNOFF");
  services_.sleep(limits_.grace);
  if (self_alive()) {
    self_seen_alive_ = true;
    log_.log("Self parent recovered during grace period, continuing normally");
    return false;
  }
  if (init_signoff_pending()) return false;
  log_.log(
      "Self parent confirmed gone after grace period, running the final turn with INIT_SIGNOFF");
  // The wrapper gives its Psyche the final turn itself: an envelope delivered to its own
  // perch would find no loop left to read it.
  const std::string envelope = live::compose_init_signoff_payload(config_.self_id, turn_time(),
                                                                  store::stamp(), std::nullopt);
  (void)final_session(envelope);
  return true;
}

}  // namespace yav::wrapper
