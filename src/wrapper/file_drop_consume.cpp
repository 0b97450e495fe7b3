// What the wrapper does with a drop file its Self handed over (`.claude/<self>-commune.md` or
// `-signoff.md`, announced by a `file_drop` event): read it from where only the Self writes
// it, give it to the Psyche as a turn (or as the final turn of a sign-off), and remove it
// once handled.
#include <fmt/format.h>

#include <system_error>

#include "base/atomic_write.h"
#include "base/perch_record.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "home/perch_paths.h"
#include "live/init_signoff.h"
#include "platform/utf8_path.h"
#include "store/stamp.h"
#include "wrapper/psyche_wrapper.h"

namespace yav::wrapper {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string PsycheWrapper::timestamp() const { return base::format_timestamp(); }

FileDropOutcome PsycheWrapper::dispatch_drop(std::string_view kind, std::string_view announced) {
  if (kind != "commune" && kind != "signoff") {
    // The announcement's parser admits no other kind; this guards direct calls. The file
    // is left where it is, unread.
    log_.log(fmt::format("[FILE-DROP] unexpected kind={} path={}; retaining", kind, announced));
    return FileDropOutcome::Continue;
  }
  // The cwd stays empty when the perch or its info file cannot be read, and `trusted_drop_path`
  // then refuses every path.
  std::string cwd;
  if (auto perch = home::perch_dir(config_.self_id)) {
    if (auto info = base::read_info_file(home::info_file_at(*perch)); info && info->cwd) {
      cwd = *info->cwd;
    }
  }
  auto trusted = trusted_drop_path(config_.self_id, cwd, kind, announced);
  if (!trusted) {
    log_.log(fmt::format("[FILE-DROP] refused kind={} path={} (not the Self's own drop file)",
                         kind, announced));
    return FileDropOutcome::Continue;
  }
  const fs::path path = platform::path_from_utf8(*trusted);
  // The read itself also refuses links, besides the link check in `trusted_drop_path`.
  auto text = base::read_file(path, platform::Links::Refuse);
  if (!text) {
    // A missing file means the drop was already handled or announced twice. Any other read error
    // leaves the file in place for a later announcement.
    if (text.error().code == std::errc::no_such_file_or_directory) {
      log_.log(fmt::format(
          "[FILE-DROP] dropped kind={} path={} (file gone — consumed prior iteration or stale "
          "spool duplicate)",
          kind, announced));
    } else {
      log_.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind,
                           announced, text.error().code.message()));
    }
    return FileDropOutcome::Continue;
  }
  // Text that is not valid UTF-8 gets no turn and is left in place, not deleted.
  if (!base::is_valid_utf8(*text)) {
    log_.log(fmt::format("[FILE-DROP] read failed kind={} path={} err={}; retaining", kind,
                         announced, "stream did not contain valid UTF-8"));
    return FileDropOutcome::Continue;
  }
  // This is the nested `.more-done` sentinel of this Self and Psyche pair, or an empty path when
  // the perch cannot be found. It is removed after each consumed drop; the flat copy is never
  // touched here.
  const fs::path more_done = [&] {
    auto perch = home::nested_perch_dir(config_.self_id, psyche_id_);
    return perch ? *perch / ".more-done" : fs::path();
  }();
  // A failed delete is logged but still counts as consumed. The sentinel removal reuses `ec`, and
  // its failure is ignored.
  auto consumed = [&](std::string_view suffix) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
      log_.log(fmt::format("[FILE-DROP] consumed kind={} path={} delete-failed err={}", kind,
                           announced, ec.message()));
    } else {
      log_.log(fmt::format("[FILE-DROP] consumed kind={} path={} {}", kind, announced, suffix));
    }
    if (!more_done.empty()) fs::remove(more_done, ec);
  };
  // A sign-off holding only white space gets no Claude turn at all and is consumed at once.
  if (kind == "signoff" && base::trim_white_space(*text).empty()) {
    log_.log(fmt::format(
        "[FILE-DROP] skipped kind=signoff path={} (empty body - no LLM round-trip)", announced));
    consumed("(empty body, deleted)");
    return FileDropOutcome::Continue;
  }
  const std::string ts = timestamp();
  const store::Stamp stamp = store::stamp();
  std::string envelope;
  if (kind == "commune") {
    auto r = route_inbound_commune_body(config_.self_id, *text, "direct");
    log_.log(fmt::format(
        "[FILE-DROP] route_inbound_commune_body for {} (commune-inbound; live={}, project={})",
        config_.self_id, r.live.debug(), r.project.debug()));
    // A routing IO error is logged, but the body still becomes the Psyche's turn.
    if (r.live.kind == commune::SliceWriteState::Kind::IoError ||
        r.project.kind == commune::SliceWriteState::Kind::IoError) {
      log_.log(fmt::format("[FILE-DROP] route failed for {} (commune continues): live={} project={}",
                           config_.self_id, r.live.debug(), r.project.debug()));
    }
    envelope = compose_commune_payload(ts, stamp, *text);
  } else {
    envelope = live::compose_init_signoff_payload(config_.self_id, ts, stamp, *text);
  }
  // The Self is told to expect an answer to what it handed over: a drop's turn delivers
  // its markers like any turn (the final turn of a current sign-off delivers none).
  auto answer_drop = [&](const std::string& message) {
    auto [reply, code] = resume_session_with_exit(message);
    if (reply) deliver_markers(message, *reply);
    return code;
  };
  int exit_code = 0;
  FileDropOutcome outcome = FileDropOutcome::Continue;
  if (kind == "signoff") {
    std::error_code ec;
    const auto mtime = fs::last_write_time(path, ec);
    // A sign-off whose modification time is earlier than `gen_start_epoch_` (Unix seconds) is only
    // shared as a turn. A newer one goes to `final_session` and ends the loop. Example: with a
    // start of 1000 s, an mtime of 999 s is stale and 1000 s is normal-flow. An unreadable time
    // counts as stale, so it never leads to shutdown.
    bool stale = true;
    if (!ec) {
      // `to_sys` converts the file time so it can be compared with the system-clock generation
      // start.
      const auto when = std::chrono::file_clock::to_sys(mtime);
      stale = when < std::chrono::system_clock::time_point(seconds(gen_start_epoch_));
    }
    if (stale) {
      log_.log(fmt::format(
          "[FILE-DROP] kind=signoff path={} init-stale (mtime < gen_start); sharing with Psyche, "
          "NOT tearing down",
          announced));
      exit_code = answer_drop(envelope);
    } else {
      log_.log(fmt::format(
          "[FILE-DROP] kind=signoff path={} normal-flow (mtime >= gen_start); routing via "
          "final_session for graceful shutdown",
          announced));
      (void)final_session(envelope);
      // The result of `final_session` is discarded and `exit_code` stays 0, so a current
      // sign-off's file is always deleted after its final turn.
      outcome = FileDropOutcome::BreakLoop;
    }
  } else {
    exit_code = answer_drop(envelope);
  }
  // A nonzero exit keeps both the drop file and the sentinel for the next announcement of the same
  // drop.
  if (exit_code == 0) {
    consumed("(deleted)");
  } else {
    log_.log(fmt::format(
        "[FILE-DROP] retained kind={} path={} exit={} (will retry on next consume)", kind,
        announced, exit_code));
  }
  return outcome;
}

}  // namespace yav::wrapper
