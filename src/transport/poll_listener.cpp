#include "transport/poll_listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/parent_process.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/print.h"
#include "base/shell_command.h"
#include "base/stop.h"
#include "base/terminal.h"
#include "base/time_text.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "home/in_flight_file.h"
#include "home/layout.h"
#include "home/perches_stamp.h"
#include "home/project_history.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/fs_quiet.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/delivery.h"
#include "transport/event_line.h"
#include "transport/file_watch.h"
#include "transport/handoff.h"
#include "transport/handoff_watch.h"
#include "transport/inbox.h"
#include "transport/perch_dir.h"
#include "transport/registry.h"
#include "transport/registry_mend.h"
#include "transport/spool.h"
#include "transport/wake_listener.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplyMarker = "__REPLY_TO__:";
// The spool is drained whenever `.has-messages` is set, and at least this often besides, in
// case a writer died between its row and its marker; such a sweep opens the spool only when
// its files changed since the last one.
constexpr std::chrono::seconds kSpoolSweepInterval{5};
// How often the listener makes sure its registry row still leads senders to it; the registry
// is read only when its files changed since the last look.
constexpr std::chrono::seconds kRegistrationCheck{5};
// The longest a message may take to be printed; one that takes longer goes back to the
// spool, and the listener takes no frames until its reader takes output again.
constexpr std::chrono::milliseconds kPrintLimit{2000};
// How long a pass waits for another process that drains the same spool.
constexpr std::chrono::milliseconds kListenerDrainWait{200};
// The shortest pass, so that a zero accept time-out checks often without spinning.
constexpr std::chrono::milliseconds kShortestPass{50};
// How often a listener that owes the spool a mark (a full disk) tries to write it again.
constexpr std::chrono::seconds kMarkRetry{1};

// A live Self's listener runs under Claude Code's Monitor tool, which turns each write into
// an event but drops events beyond a bucket of 10 that refills by one every 2 s, and which
// stops delivering a monitor's output the moment its deadline (at most 10 minutes) fires.
// The listener stays well inside that bucket, keeping what comes faster in the spool and
// handing it out in one write per token, and ends itself before the deadline.
constexpr int kLiveBurst = 5;
constexpr std::chrono::milliseconds kLiveRefill{2500};
constexpr std::chrono::seconds kLiveLifetime{570};
// Tests shorten the lifetime to cross a Monitor's end quickly.
constexpr const char* kLiveLifetimeEnv = "YAV_LIVE_LISTEN_LIMIT_MS";

std::chrono::milliseconds live_lifetime() {
  if (auto text = platform::get_env_nonempty(kLiveLifetimeEnv)) {
    try {
      const long long ms = std::stoll(*text);
      if (ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return kLiveLifetime;
}

// When a live Self's listener that starts `now` ends: a lifetime later, or where its
// predecessor would have ended when it is a hand-off successor (never later than a lifetime).
Clock::time_point live_deadline(Clock::time_point now) {
  const auto lifetime = live_lifetime();
  if (!is_handoff_child()) return now + lifetime;
  const auto text = platform::get_env_nonempty(kHandoffLiveEndEnv);
  if (!text) return now + lifetime;
  std::int64_t end = 0;
  const auto [rest, ec] = std::from_chars(text->data(), text->data() + text->size(), end);
  if (ec != std::errc() || rest != text->data() + text->size()) return now + lifetime;
  const std::int64_t left = end - platform::machine_clock_ms();
  if (left >= lifetime.count()) return now + lifetime;
  return now + std::chrono::milliseconds(std::max<std::int64_t>(left, 0));
}

// A token bucket for the writes of a paced listener.
class OutputPace {
 public:
  OutputPace(int burst, std::chrono::milliseconds refill)
      : burst_(burst), refill_(refill), tokens_(burst), since_(Clock::now()) {}

  bool ready() {
    top_up();
    return tokens_ > 0;
  }
  void spend() {
    top_up();
    if (tokens_ > 0) --tokens_;
  }
  /// When the next write may go out.
  Clock::time_point next() {
    top_up();
    return tokens_ > 0 ? Clock::now() : since_ + refill_;
  }

 private:
  void top_up() {
    if (tokens_ >= burst_) {
      since_ = Clock::now();
      return;
    }
    const auto steps = (Clock::now() - since_) / refill_;
    if (steps <= 0) return;
    tokens_ = static_cast<int>(std::min<std::int64_t>(burst_, tokens_ + steps));
    since_ += refill_ * steps;
  }

  int burst_;
  std::chrono::milliseconds refill_;
  int tokens_;
  Clock::time_point since_;
};

enum class Printed { Nothing, Lines, Stalled, ReaderGone, Interrupted };

class Listener {
 public:
  Listener(const PollOptions& options, ListenerAlarms* alarms, std::FILE* out, fs::path perch)
      : o_(options),
        alarms_(alarms),
        out_(out),
        perch_(std::move(perch)),
        spool_watch_(spool_file_watch(perch_)),
        registry_watch_(registry_file_watch(home::yavery_dir())) {
    if (o_.live && !o_.psyche) pace_.emplace(kLiveBurst, kLiveRefill);
    if (o_.psyche && o_.once && platform::get_env(kUnderWrapperEnv) == "1") {
      in_flight_ = perch_ / home::kInFlightFile;
    }
    // An inner poll lives for one turn: what it learns of an installed program serves the next.
    if (platform::get_env(kUnderWrapperEnv) == "1") {
      handoff_.remember_in(perch_ / platform::path_from_utf8(kHandoffMemoryFile));
    }
  }

  int run();

 private:
  bool set_up();
  bool write_record(bool carry);
  std::optional<std::uint32_t> recorded_parent() const;
  void loop();
  Printed write_out(std::string_view text);
  Printed print(const ReceivedMessage& m);
  void record_in_flight(const std::vector<std::string>& lines);
  void note(Printed p);
  bool keep(const ReceivedMessage& m);
  void take_frame(ReceivedFrame& frame);
  void keep_frame(ReceivedFrame& frame);
  void drain_stored();
  void drain_spool();
  void drain_spool_paced(SpoolDrain& drain);
  void marks_failed(const SpoolError& e, std::vector<std::int64_t> rows);
  bool marks_settled(SpoolDrain& drain);
  bool may_hand_out(SpoolDrain& drain, std::int64_t row_id);
  // Deferred rows wait for the hooks of the perch's session; a Psyche has no hooks, so its
  // listener hands them out itself.
  bool takes_deferred() const { return o_.psyche; }
  void announce_drops();
  void keep_queued();
  void keep_registered();
  enum class HandoffResult { None, Deferred, Restarted };
  HandoffResult handle_handoff(const fs::path& target);

  const PollOptions& o_;
  ListenerAlarms* alarms_;
  std::FILE* out_;
  fs::path perch_;
  FileWatch spool_watch_;     // the spool as the last sweep left it
  FileWatch registry_watch_;  // the registry as the last registration check saw it
  std::optional<WakeListener> wake_;
  // SIGTERM, SIGINT and SIGHUP (the console's control events on Windows) end the listener
  // promptly but in order, so it still withdraws its registration and keeps what it holds;
  // every wait of the listener watches for them.
  platform::StopSignals signals_;
  HandoffWatch handoff_;
  std::optional<OutputPace> pace_;  // set for a live Self's listener
  // A live Self's listener ends itself here, before the Monitor's deadline.
  std::optional<Clock::time_point> live_end_;
  bool held_ = false;  // the pace kept messages back: wake when it allows
  std::set<std::string> seen_drops_;
  std::optional<base::InfoJson> prior_;
  Clock::time_point last_sweep_{};
  Clock::time_point last_registration_check_ = Clock::now();
  bool swept_once_ = false;
  bool printed_ = false;       // any event printed since the start
  bool once_done_ = false;     // a one-shot listener printed its event: end after this pass
  bool stalled_ = false;       // the reader took nothing for a while: take no frames meanwhile
  bool reader_gone_ = false;   // standard output failed: take nothing more
  bool cut_line_ = false;      // a write cut short left a line without its end
  std::string spool_trouble_;  // the last spool failure reported, so it is said once
  // Rows printed whose marks could not be written: the next drain would hand them out again,
  // so none is handed out until these marks are written.
  std::vector<std::int64_t> unmarked_;
  Clock::time_point mark_retry_{};
  int exit_code_ = 0;
  bool stopped_at_start_ = false;  // a successor whose perch was stopped before it began
  // The wrapper's in-flight record, for its one-shot inner poll of the Psyche perch.
  std::optional<fs::path> in_flight_;
  bool in_flight_trouble_ = false;
};

// The wake listener's longest single wait; never below the shortest pass, which the loop
// waits out so that a zero time-out does not spin.
std::chrono::nanoseconds accept_timeout(std::uint64_t ms) {
  return std::max<std::chrono::nanoseconds>(
      std::chrono::milliseconds(std::min<std::uint64_t>(ms, UINT32_MAX)), kShortestPass);
}

bool Listener::set_up() {
  std::error_code ec;
  fs::create_directories(home::inbox_dir_at(perch_), ec);
  if (ec) {
    base::print(stderr, "Failed to create perch directory {}: {}\n", platform::utf8_of(perch_),
                ec.message());
    return false;
  }
  // A restart keeps what others recorded about the perch (its agent and projects); a
  // hand-off successor keeps the whole identity of its predecessor's perch.
  if (auto info = base::read_info_file(home::info_file_at(perch_))) prior_ = std::move(*info);
  const bool carry = is_handoff_child() && prior_.has_value();
  // A successor goes on under its predecessor's `ready` marker and never makes it: a perch
  // stopped during the hand-off stays stopped, and its successor ends at once.
  if (is_handoff_child() && !platform::entry_exists_quietly(home::ready_file_at(perch_))) {
    base::trace_line(fmt::format("yav poll {}: stopped during the hand-off", o_.id));
    stopped_at_start_ = true;
    return false;
  }
  auto bound = WakeListener::bind(o_.id, accept_timeout(o_.timeout_ms));
  if (!bound) {
    base::print(stderr, "{}\n", bound.error());
    return false;
  }
  wake_.emplace(std::move(*bound));
  if (!write_record(carry)) return false;
  // `list --here` finds a perch by the projects it listened in (a hand-off successor goes on
  // in its predecessor's). Only a flat perch's record keeps a history.
  if (!carry && home::info_file(o_.id) == home::info_file_at(perch_)) {
    (void)home::record_current_project(o_.id);
  }
  // The perch counts as online from here on; a soft stop removes the marker. A successor
  // keeps its predecessor's: a stop since the check above is seen at its first pass.
  if (!is_handoff_child()) {
    if (auto r = home::mark_perch_ready(perch_); !r) {
      base::print(stderr, "Failed to write {}: {}\n",
                  platform::utf8_of(home::ready_file_at(perch_)), r.error().message());
      return false;
    }
  }
  (void)base::atomic_write_string(perch_ / "status", "listening\n");
  // The home's owner was looked at once; a folder above it that another account may change
  // lets that account swap the home while this listener runs, and a link on its path that
  // another account may replace lets it send every later command elsewhere. A successor's
  // predecessor has said so already.
  if (!is_handoff_child()) {
    for (const auto& open : home::home_ancestors_open_to_others()) {
      base::print(stderr, "WARNING: {}, above the home, is {}: {}\n",
                  platform::utf8_of(open.folder), open.why, home::kHomeSwapRisk);
    }
    for (const auto& open : home::home_links_open_to_others()) {
      base::print(stderr, "WARNING: {}, on the home's path, is {}: {}\n",
                  platform::utf8_of(open.link), open.why, home::kHomeLinkRisk);
    }
  }
  base::yav_status(fmt::format("\u2713 READY:{} (qvl v{})", o_.id, o_.version));
  return true;
}

// The process that stands for the perch while no listener runs. A Psyche's inner poll
// names the wrapper that started it: between two polls (a whole Claude turn) the poll and
// its own parent, the spawner's supervisor, are gone, and a perch whose pid and parent
// are both gone is stale to every reader.
std::optional<std::uint32_t> Listener::recorded_parent() const {
  if (o_.psyche && platform::get_env(kUnderWrapperEnv) == "1") {
    if (auto text = platform::get_env_nonempty(kWrapperPidEnv)) {
      std::uint32_t pid = 0;
      const char* end = text->data() + text->size();
      auto [at, ec] = std::from_chars(text->data(), end, pid);
      if (ec == std::errc() && at == end && pid > 1) return pid;
    }
  }
  return base::get_parent_pid();
}

bool Listener::write_record(bool carry) {
  base::PerchState state = o_.psyche ? base::PerchState::Psyche
                           : o_.live ? base::PerchState::Live
                                     : base::PerchState::Listener;
  std::string session_id;
  if (o_.session_id) {
    session_id = *o_.session_id;
  } else if (carry && !prior_->session_id.empty()) {
    // A hand-off successor is the same perch of the same session.
    session_id = prior_->session_id;
  } else {
    session_id = home::generate_session_id();
  }
  std::optional<std::uint32_t> parent_pid =
      carry && prior_->parent_pid ? prior_->parent_pid : recorded_parent();
  std::optional<std::string> cwd;
  if (carry && prior_->cwd) {
    cwd = prior_->cwd;
  } else {
    std::error_code ec;
    auto here = fs::current_path(ec);
    if (!ec) cwd = home::to_forward_slash(here);
  }
  auto info = base::InfoJson::make(o_.id, o_.mode, platform::current_pid(), session_id, state,
                                   parent_pid, cwd);
  if (o_.parent) {
    info.parent_id = *o_.parent;
  } else if (auto inferred = base::inferred_parent(o_.id)) {
    info.parent_id = *inferred;
  } else if (carry) {
    info.parent_id = prior_->parent_id;
  }
  const fs::path file = home::info_file_at(perch_);
  auto lock = home::lock_record(file);
  if (!lock) {
    base::print(stderr, "Failed to write {}: {}\n", platform::utf8_of(file),
                lock.error().message());
    return false;
  }
  // Read again under the lock: a project-history update may have landed since start-up.
  if (auto current = base::read_info_file(file)) {
    info.agent_id = current->agent_id;
    info.project_history = current->project_history;
  } else if (prior_) {
    info.agent_id = prior_->agent_id;
    info.project_history = prior_->project_history;
  }
  if (auto r = home::write_perch_record(file, base::write_info_json(info)); !r) {
    base::print(stderr, "Failed to write {}: {}\n", platform::utf8_of(file), r.error().message());
    return false;
  }
  return true;
}

// Writes to standard output without blocking for longer than kPrintLimit; a termination
// signal cuts the wait short. A message cut short is printed again whole later; what is
// written after the cut starts a line of its own, so that no reader takes it for the cut
// line's rest.
Printed Listener::write_out(std::string_view text) {
  if (stalled_ || reader_gone_) return reader_gone_ ? Printed::ReaderGone : Printed::Stalled;
  std::fflush(out_);
  std::string after_cut;
  if (cut_line_) {
    after_cut = "\n";
    after_cut += text;
    text = after_cut;
  }
  std::size_t written = 0;
  const auto end = platform::write_within(::fileno(out_), text, Clock::now() + kPrintLimit,
                                          signals_.interrupt(), &written);
  if (written > 0) cut_line_ = text[written - 1] != '\n';
  switch (end) {
    case platform::WriteEnd::Done:
      return Printed::Lines;
    case platform::WriteEnd::TimedOut:
      return Printed::Stalled;
    case platform::WriteEnd::Closed:
      return Printed::ReaderGone;
    case platform::WriteEnd::Interrupted:
      return Printed::Interrupted;
  }
  return Printed::ReaderGone;
}

Printed Listener::print(const ReceivedMessage& m) {
  auto lines = event_output_lines(o_.id, m.sender, m.body, o_.psyche);
  if (lines.empty()) return Printed::Nothing;
  if (stalled_ || reader_gone_) return reader_gone_ ? Printed::ReaderGone : Printed::Stalled;
  record_in_flight(lines);
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return write_out(text);
}

// The wrapper's inner poll hands each message to the wrapper's in-flight record before it
// prints it, and only then marks its spool row or answers its sender: a wrapper killed at
// any point after finds it there. A record that cannot be written is said once; the message
// is printed all the same, and the wrapper records it itself when it reads the line.
void Listener::record_in_flight(const std::vector<std::string>& lines) {
  if (!in_flight_) return;
  std::vector<std::string> bodies;
  for (const auto& line : lines) {
    if (!base::trim_white_space(line).empty()) bodies.push_back(line);
  }
  if (auto r = home::append_in_flight(*in_flight_, bodies); !r && !in_flight_trouble_) {
    in_flight_trouble_ = true;
    base::print(stderr, "yav poll {}: cannot record a message in flight: {}\n", o_.id, r.error());
  }
}

// Takes note of how a print ended.
void Listener::note(Printed p) {
  switch (p) {
    case Printed::Nothing:
    case Printed::Interrupted:
      return;
    case Printed::Lines:
      printed_ = true;
      if (o_.once) once_done_ = true;
      return;
    case Printed::Stalled:
      if (!stalled_) {
        base::print(stderr,
                    "yav poll {}: standard output takes nothing; messages wait in the spool\n",
                    o_.id);
      }
      stalled_ = true;
      return;
    case Printed::ReaderGone:
      if (!reader_gone_)
        base::print(stderr, "yav poll {}: standard output closed; ending\n", o_.id);
      reader_gone_ = true;
      exit_code_ = 1;
      return;
  }
}

// Stores a message that could not be printed in the perch's own spool. False when even
// that failed: the message is lost unless its sender still has it.
bool Listener::keep(const ReceivedMessage& m) {
  if (auto r = spool_message_at(perch_, m.sender, m.body); !r) {
    base::print(stderr, "yav poll {}: could not keep a message from '{}': {}\n", o_.id, m.sender,
                r.error().text());
    exit_code_ = 1;
    return false;
  }
  return true;
}

// A frame is acknowledged only once its message was printed or kept in the spool, so the
// sender says DELIVERED only then; otherwise the sender is refused and spools it itself.
void Listener::take_frame(ReceivedFrame& frame) {
  // A sender that gave up has spooled the message itself.
  if (!frame.sender_waiting()) return frame.refuse();
  // From here on the sender may give up at any moment; the frame's answer settles that.
  hold_at_frame_gate(signals_.interrupt(), live_end_);
  // Faster than the pace allows, or behind messages already waiting: the spool keeps it.
  if (pace_ && (!pace_->ready() || has_messages_at(perch_))) {
    held_ = true;
    return keep_frame(frame);
  }
  auto m = split_received(frame.payload(), true);
  Printed p = print(m);
  if (pace_ && p == Printed::Lines) pace_->spend();
  if (p == Printed::Lines || p == Printed::Nothing) {
    frame.acknowledge();
    note(p);
    hold_after_show_at_frame_gate(signals_.interrupt(), live_end_);
    return;
  }
  note(p);
  keep_frame(frame);
}

void Listener::keep_frame(ReceivedFrame& frame) {
  if (!frame.sender_waiting()) return frame.refuse();
  hold_at_frame_gate(signals_.interrupt(), live_end_);
  auto m = split_received(frame.payload(), true);
  if (auto r = frame.keep_in(perch_, m.sender, m.body); !r) {
    base::print(stderr, "yav poll {}: could not keep a message from '{}': {}\n", o_.id, m.sender,
                r.error().text());
    exit_code_ = 1;
    frame.refuse();
  }
}

void Listener::drain_spool() {
  // Owed marks are tried again only now and then; until then nothing is handed out.
  if (!unmarked_.empty() && Clock::now() < mark_retry_) return;
  auto drain = SpoolDrain::open(perch_, takes_deferred(), kListenerDrainWait);
  auto trouble = [&](const SpoolError& e) {
    // Another drain at work is no trouble: this one comes back on the next pass.
    if (e.kind == SpoolError::Kind::Io && e.code == ETIMEDOUT) return;
    const std::string text = e.text();
    if (text != spool_trouble_) {
      base::print(stderr, "yav poll {}: cannot take messages from the spool {}: {}\n", o_.id,
                  platform::utf8_of(perch_ / "spool.db"), text);
    }
    spool_trouble_ = text;
  };
  if (!drain) return trouble(drain.error());
  if (!marks_settled(*drain)) return;
  if (pace_) {
    drain_spool_paced(*drain);
    return;
  }
  for (;;) {
    auto batch = drain->next_batch();
    if (!batch) return trouble(batch.error());
    if (batch->empty()) break;
    for (auto& row : *batch) {
      if (!may_hand_out(*drain, row.id)) return;
      Printed p = print({std::move(row.from_id), std::move(row.body)});
      note(p);
      if (p != Printed::Lines && p != Printed::Nothing) return;  // the row stays undelivered
      if (auto r = drain->mark(row.id); !r) return marks_failed(r.error(), {row.id});
    }
  }
  spool_trouble_.clear();
}

// A printed row whose mark fails (a full disk) would be printed again by the next drain, and
// again at every pass after. This listener prints no further row until the mark is written,
// and says so once; a one-shot listener, a new process at every pass, ends with that line.
void Listener::marks_failed(const SpoolError& e, std::vector<std::int64_t> rows) {
  unmarked_ = std::move(rows);
  mark_retry_ = Clock::now() + kMarkRetry;
  spool_trouble_ = e.text();
  base::print(stderr,
              "yav poll {}: cannot mark a delivered message in the spool {}: {}; no further "
              "message is handed out until it can be marked\n",
              o_.id, platform::utf8_of(perch_ / "spool.db"), spool_trouble_);
  if (o_.once) {
    once_done_ = true;
    exit_code_ = kSpoolMarkFailedExitCode;
  }
}

// True when no mark is owed any more: the owed ones are written now, in the order they were
// printed.
bool Listener::marks_settled(SpoolDrain& drain) {
  if (unmarked_.empty()) return true;
  while (!unmarked_.empty()) {
    if (auto r = drain.mark(unmarked_.front()); !r) {
      base::trace_line(fmt::format("yav poll {}: still no mark: {}", o_.id, r.error().text()));
      mark_retry_ = Clock::now() + kMarkRetry;
      return false;
    }
    unmarked_.erase(unmarked_.begin());
  }
  spool_trouble_.clear();
  return true;
}

// A one-shot listener hands a row out only when its mark can be written: the one before it
// may have printed the row and failed to mark it, and a new process cannot know. A write that
// changes nothing, where the mark will write, tells; when it fails, nothing is printed.
bool Listener::may_hand_out(SpoolDrain& drain, std::int64_t row_id) {
  if (!o_.once) return true;
  auto r = drain.try_mark(row_id);
  if (r) return true;
  marks_failed(r.error(), {});
  return false;
}

// One batch of rows as one write, so that it is one event of the Monitor; the rest waits
// for the next write the pace allows. A write that fails marks none of the rows.
void Listener::drain_spool_paced(SpoolDrain& drain) {
  auto batch = drain.next_batch();
  if (!batch) {
    const std::string text = batch.error().text();
    if (text != spool_trouble_) {
      base::print(stderr, "yav poll {}: cannot take messages from the spool {}: {}\n", o_.id,
                  platform::utf8_of(perch_ / "spool.db"), text);
    }
    spool_trouble_ = text;
    return;
  }
  if (!batch->empty() && !may_hand_out(drain, batch->front().id)) return;
  std::string text;
  for (const auto& row : *batch) {
    for (const auto& line : event_output_lines(o_.id, row.from_id, row.body, o_.psyche)) {
      text += line;
      text += '\n';
    }
  }
  if (!text.empty()) {
    Printed p = write_out(text);
    note(p);
    if (p != Printed::Lines) return;
    pace_->spend();
  }
  for (std::size_t i = 0; i < batch->size(); ++i) {
    if (auto r = drain.mark((*batch)[i].id); !r) {
      std::vector<std::int64_t> rest;
      for (std::size_t j = i; j < batch->size(); ++j) rest.push_back((*batch)[j].id);
      return marks_failed(r.error(), std::move(rest));
    }
  }
  spool_trouble_.clear();
}

// Takes the inbox files and the undelivered spool rows that are not deferred (a Psyche's
// listener takes the deferred ones too).
void Listener::drain_stored() {
  if (stalled_ || reader_gone_) return;
  if (pace_ && !pace_->ready()) {
    // The flag stays set for the pass the pace allows.
    if (has_messages_at(perch_)) held_ = true;
    return;
  }
  const auto now = Clock::now();
  const bool flagged = has_messages_at(perch_);
  if (!flagged && swept_once_ &&
      (now - last_sweep_ < kSpoolSweepInterval || !spool_watch_.changed())) {
    return;
  }
  swept_once_ = true;
  last_sweep_ = now;
  const auto spool_before = spool_watch_.take();
  // Cleared first: a message stored during the drain sets it again for the next pass.
  if (flagged) clear_has_messages_at(perch_);

  for (auto& text : drain_inbox_at(perch_)) {
    auto m = split_received(text, true);
    // A paced listener hands inbox messages out with the spool's rows.
    if (pace_) {
      (void)keep(m);
      continue;
    }
    Printed p = print(m);
    note(p);
    if (p != Printed::Lines && p != Printed::Nothing) (void)keep(m);
  }
  held_ = false;
  drain_spool();
  // Rows left by a stalled reader wait for the next pass; deferred rows wait for the hooks,
  // under their own marker, so that a spool full of them does not bring this listener back
  // to the spool on every pass. A Psyche's listener takes them itself, so for it they are
  // rows like the others, and no hook is left a marker to clear.
  if (auto waiting = waiting_existing_at(perch_)) {
    if (takes_deferred()) {
      if (waiting->direct || waiting->deferred) set_has_messages_at(perch_);
      if (!waiting->deferred) clear_has_deferred_at(perch_);
    } else {
      if (waiting->direct) set_has_messages_at(perch_);
      if (waiting->deferred) set_has_deferred_at(perch_);
    }
    // Everything stored until now was seen: the next sweep needs a change to open the spool.
    spool_watch_.settle(spool_before);
  } else {
    spool_watch_.reset();
  }
}

void Listener::announce_drops() {
  std::error_code ec;
  auto here = fs::current_path(ec);
  if (ec) return;
  auto fresh = dedupe_drops(seen_drops_, scan_drop_files(here, o_.id));
  const std::string psyche = o_.id + "-psyche";
  for (const auto& drop : fresh) {
    // Under the Self's own id: the Psyche's poll takes a drop announcement from nobody else.
    auto sent = deliver_body(psyche, o_.id, compose_file_drop_event(drop.kind, drop.path, o_.id));
    if (!sent) {
      base::print(stderr, "WARNING: could not announce {} to {}: {}\n", drop.path, psyche,
                  sent.error().message);
    }
  }
}

// Frames that senders queued before the listener stopped accepting go to the perch's own
// spool with their senders; a sender whose frame cannot be kept is refused and keeps it.
// A one-shot listener does not wait for late senders: it is started again at once (the
// wrapper's inner poll after every message), and a sender that comes after the close is
// refused or reset and stores the message in the spool itself, where the next run finds it.
void Listener::keep_queued() {
  if (!wake_) return;
  const auto quiet = o_.once ? std::chrono::milliseconds(0) : kQueuedQuietTime;
  wake_->take_queued([this](ReceivedFrame& frame) { keep_frame(frame); }, quiet);
}

// A row removed while this listener lives (a `ring` that borrowed the id, a repair) would
// leave senders to the spool alone; register again unless another live listener owns it.
void Listener::keep_registered() {
  const auto now = Clock::now();
  if (now - last_registration_check_ < kRegistrationCheck) return;
  last_registration_check_ = now;
  if (!registry_watch_.changed()) return;
  const auto registry_before = registry_watch_.take();
  // A registry that cannot be read is registered into at once, as one without the row: a
  // listener's registering sets a damaged file aside and makes a new one, which is how a
  // registry damaged while listeners run is mended.
  const auto kept =
      keep_row_registered(home::yavery_dir(), o_.id, wake_->address(), IfUnreadable::RegisterAgain);
  if (kept.look == RowLook::Own) {
    registry_watch_.settle(registry_before);
    return;
  }
  // Another listener's row, or none: looked at again at the next check, as the other
  // listener may end without a word to the registry.
  registry_watch_.reset();
  if (kept.error) {
    base::trace_line(
        fmt::format("yav poll {}: register again failed: {}", o_.id, kept.error->text()));
  }
}

Listener::HandoffResult Listener::handle_handoff(const fs::path& target) {
  if (platform::get_env(kUnderWrapperEnv) == "1") {
    // The wrapper switches executables itself; the perch stays exactly as it is.
    wake_->set_skip_cleanup(true);
    keep_queued();
    wake_.reset();
    base::print(stderr, "HANDOFF_DEFER:{}\n", o_.id);
    std::fflush(stderr);
    exit_code_ = kHandoffDeferExitCode;
    return HandoffResult::Deferred;
  }
  // Stop listening completely first (row withdrawn, queued frames kept, record marked
  // busy), so the successor's own registration and record are not undone by ours.
  wake_->withdraw();
  keep_queued();
  wake_.reset();
  // The successor prints to the same output: a line cut here ends before it starts.
  if (cut_line_) (void)write_out("");
  std::fflush(out_);
  platform::ChildSpec spec;
  spec.argv.push_back(platform::utf8_of(target));
  for (auto& arg : argv_rewrite(o_.id, o_.live, o_.psyche)) spec.argv.push_back(std::move(arg));
  spec.env.emplace_back(kHandoffChildEnv, platform::utf8_of(target));
  if (live_end_) {
    // The successor keeps this deadline, on a clock that its own start does not reset.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*live_end_ - Clock::now()).count();
    spec.env.emplace_back(kHandoffLiveEndEnv, std::to_string(platform::machine_clock_ms() +
                                                             std::max<std::int64_t>(left, 0)));
  }
  signals_.pause();
  auto ran = platform::run_inherited(spec);
  if (!ran) {
    signals_.resume();
    base::print(stderr, "WARNING: hand-off to {} failed: {} (continuing)\n",
                platform::utf8_of(target), ran.error().message);
    handoff_.mark_failed(target);
    // Go on as before: listen again under the same id.
    auto bound = WakeListener::bind(o_.id, accept_timeout(o_.timeout_ms));
    if (!bound) {
      base::print(stderr, "{}\n", bound.error());
      exit_code_ = 1;
      return HandoffResult::Restarted;
    }
    wake_.emplace(std::move(*bound));
    if (auto info = base::read_info_file(home::info_file_at(perch_))) prior_ = std::move(*info);
    if (!write_record(prior_.has_value())) exit_code_ = 1;
    return exit_code_ == 0 ? HandoffResult::None : HandoffResult::Restarted;
  }
  exit_code_ = ran->exit_code >= 0 ? ran->exit_code : 128 + ran->term_signal;
  return HandoffResult::Restarted;
}

void Listener::loop() {
  const auto start = Clock::now();
  std::optional<Clock::time_point> pulse_deadline;
  if (o_.pulse_interval) {
    pulse_deadline =
        start + std::chrono::seconds(std::min<std::uint64_t>(*o_.pulse_interval, INT32_MAX));
  }
  // A live Self's listener ends itself before the Monitor's deadline, so that nothing it
  // prints falls after the client stopped reading; senders then spool, and the Self re-arms.
  // A hand-off successor keeps its predecessor's deadline: the Monitor counts from its first
  // arm.
  if (pace_) live_end_ = live_deadline(start);
  const std::optional<Clock::time_point>& live_end = live_end_;
  const fs::path ready = home::ready_file_at(perch_);
  for (;;) {
    const auto pass_start = Clock::now();
    if (live_end && pass_start >= *live_end) {
      base::print(stderr, "yav poll {}: ending before the Monitor's deadline; arm it again\n",
                  o_.id);
      // The Monitor's own end notice reminds the model of nothing: this line does, so a
      // model that reads it keeps listening. A perch stopped meanwhile is not re-armed.
      std::error_code ec;
      if (!signals_.check() && fs::exists(ready, ec)) {
        (void)write_out(live_rearm_notice(platform::program_to_start(), o_.id) + "\n");
      }
      return;
    }
    // A listener asked to end ends: it starts no successor, which would listen on for a
    // perch that was stopped.
    std::error_code ec;
    if (signals_.check() || !fs::exists(ready, ec) || reader_gone_ ||
        platform::output_reader_gone(::fileno(out_)))
      return;
    // A pending hand-off comes first, before any message of this pass is taken.
    if (auto target = handoff_.check()) {
      if (handle_handoff(*target) != HandoffResult::None) return;
    }

    auto deadline =
        compute_loop_deadline(o_.timeout_ms, alarms_ ? alarms_->next_due() : std::nullopt);
    if (pulse_deadline) deadline = std::min(deadline, *pulse_deadline);
    if (pace_ && held_) deadline = std::min(deadline, pace_->next());
    if (live_end) deadline = std::min(deadline, *live_end);
    deadline = std::max(deadline, pass_start + kShortestPass);
    const bool printed_before = printed_;
    if (stalled_) {
      // No frame is taken while the reader takes nothing; senders spool meanwhile.
      // Senders that gave up meanwhile hold their messages for this listener: they wait in
      // the spool instead, where the hooks may take them.
      wake_->release_held();
      switch (platform::wait_writable(::fileno(out_), deadline, signals_.interrupt())) {
        case platform::WriteEnd::Done:
          stalled_ = false;
          break;
        case platform::WriteEnd::Closed:
          note(Printed::ReaderGone);
          return;
        case platform::WriteEnd::TimedOut:
        case platform::WriteEnd::Interrupted:
          break;
      }
    } else if (auto frame = wake_->wait_frame(deadline, signals_.interrupt())) {
      take_frame(*frame);
    }
    if (signals_.check()) return;
    if (alarms_) alarms_->fire_due();
    drain_stored();
    keep_registered();
    if (o_.live) announce_drops();
    // A one-shot listener ends after the whole pass in which it printed its first event.
    if (once_done_) return;

    if (pulse_deadline) {
      const auto now = Clock::now();
      if (printed_ != printed_before) {
        // A delivery restarts the interval of a stream-mode listener.
        pulse_deadline =
            now + std::chrono::seconds(std::min<std::uint64_t>(*o_.pulse_interval, INT32_MAX));
      } else if (now >= *pulse_deadline) {
        const std::string line = fmt::format("PULSE_TRIGGER interval={}s\n", *o_.pulse_interval);
        if (write_out(line) != Printed::Lines) exit_code_ = 1;
        return;
      }
    }
  }
}

int Listener::run() {
  // An inner poll that starts while a hand-off is known to be pending leaves everything
  // untouched. It never waits for a program's answer: one that comes while it listens is
  // taken at the start of a pass, before any message of that pass.
  if (platform::get_env(kUnderWrapperEnv) == "1") {
    if (handoff_.check()) {
      base::print(stderr, "HANDOFF_DEFER:{}\n", o_.id);
      return kHandoffDeferExitCode;
    }
  }
  if (!set_up()) {
    wake_.reset();
    return stopped_at_start_ ? 0 : 1;
  }
  loop();
  if (wake_) {
    wake_->withdraw();
    keep_queued();
    wake_.reset();
  }
  return exit_code_;
}

}  // namespace

Clock::time_point compute_loop_deadline(std::uint64_t accept_timeout_ms,
                                        std::optional<std::int64_t> next_alarm) {
  const auto now = Clock::now();
  const auto base =
      now + std::chrono::milliseconds(std::min<std::uint64_t>(accept_timeout_ms, INT32_MAX));
  if (!next_alarm) return base;
  const std::int64_t wall = platform::unix_now();
  if (wall < 0) base::stop("System clock before UNIX epoch", "the wall clock reads before 1970");
  std::int64_t remaining = *next_alarm - wall;
  if (remaining <= 0) return now;
  return std::min(base, now + std::chrono::seconds(std::min<std::int64_t>(remaining, INT32_MAX)));
}

std::vector<DropFile> scan_drop_files(const fs::path& dir, std::string_view id) {
  std::vector<DropFile> found;
  for (std::string_view kind : {"commune", "signoff"}) {
    fs::path candidate =
        dir / ".claude" / platform::path_from_utf8(fmt::format("{}-{}.md", id, kind));
    // Metadata through a link: a dangling link announces a file that is not there.
    if (!platform::exists_quietly(candidate)) continue;
    std::error_code ec;
    fs::path resolved = fs::canonical(candidate, ec);
    if (ec) {
      resolved = candidate.is_absolute() ? candidate : fs::absolute(candidate, ec);
      if (ec) resolved = candidate;
    }
    found.push_back({std::string(kind), home::to_forward_slash(resolved)});
  }
  return found;
}

std::vector<DropFile> dedupe_drops(std::set<std::string>& seen,
                                   const std::vector<DropFile>& scanned) {
  std::erase_if(seen, [&](const std::string& path) {
    return std::none_of(scanned.begin(), scanned.end(),
                        [&](const DropFile& d) { return d.path == path; });
  });
  std::vector<DropFile> fresh;
  for (const auto& d : scanned) {
    if (seen.insert(d.path).second) fresh.push_back(d);
  }
  return fresh;
}

std::string live_listener_command(const fs::path& exe, std::string_view id) {
  return base::shell_command(exe, {"poll", id, "listen", "--live"});
}

std::string live_rearm_notice(const fs::path& exe, std::string_view id) {
  return fmt::format(
      "[yav] The listener of {} ends here, before the Monitor's deadline; messages wait for "
      "you meanwhile. Re-arm it now, once: call the Monitor tool with command \"{}\", "
      "description \"qvl event\" and timeout_ms 600000 (no second call when the Monitor then "
      "reports its end).",
      id, live_listener_command(exe, id));
}

ReceivedMessage split_received(std::string_view text, bool framed) {
  if (framed && text.ends_with('\n')) text.remove_suffix(1);
  if (text.starts_with(kReplyMarker)) {
    std::string_view rest = text.substr(kReplyMarker.size());
    auto newline = rest.find('\n');
    if (newline == std::string_view::npos) return {std::string(rest), ""};
    return {std::string(rest.substr(0, newline)), std::string(rest.substr(newline + 1))};
  }
  return {"", std::string(text)};
}

int run_poll(const PollOptions& options, ListenerAlarms* alarms, std::FILE* out) {
  auto perch = perch_dir_for(
      options.id, options.parent ? std::optional<std::string_view>(*options.parent) : std::nullopt);
  if (!perch) {
    base::print(stderr, "INVALID_ID:{}\n", perch.error().message());
    return 1;
  }
  Listener listener(options, alarms, out, std::move(*perch));
  return listener.run();
}

}  // namespace yav::transport
