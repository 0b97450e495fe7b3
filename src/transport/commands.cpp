#include "transport/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/atomic_write.h"
#include "base/parent_process.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/print.h"
#include "base/shell_command.h"
#include "base/stream_read.h"
#include "base/trace.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/own_process.h"
#include "home/perch_enum.h"
#include "home/perches_stamp.h"
#include "home/process_tree.h"
#include "home/project_name.h"
#include "home/soft_stop.h"
#include "home/wrapper_state.h"
#include "platform/child.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "platform/fs_quiet.h"
#include "platform/process.h"
#include "platform/program_to_start.h"
#include "platform/stdin_stream.h"
#include "platform/stop_signals.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/commune_send.h"
#include "transport/delivery.h"
#include "transport/event_line.h"
#include "transport/perch_dir.h"
#include "transport/perch_list.h"
#include "transport/poll_listener.h"
#include "transport/registry.h"
#include "transport/registry_mend.h"
#include "transport/spool.h"
#include "transport/wake_listener.h"
#include "transport/wire_frame.h"

namespace yav::transport {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long `stop` lets a listener end by itself after its perch was soft-stopped, and then
// after SIGTERM before it uses SIGKILL.
constexpr std::chrono::milliseconds kStopGrace{3000};
constexpr std::chrono::milliseconds kTermGrace{2000};

int fail_with(std::string_view line) {
  base::print(stderr, "{}\n", line);
  return 1;
}

// The message body on standard input, without the line ends a shell adds.
// The message on `input` without its final line ends; the TOO_LARGE line when it cannot fit
// a frame from `from`. Only a frame's worth is kept, so an endless input costs no memory.
tl::expected<std::string, std::string> read_body(const MessageSource& input,
                                                 std::string_view from) {
  if (input.typed_at_terminal) {
    base::print(stderr, "(reading the message from standard input; end it with {})\n",
                platform::end_of_input_keys());
  }
  auto read = base::read_source(input.read, kMaxFramePayload, base::kGiveUpReading);
  if (auto body = read.without_line_ends()) return std::move(*body);
  return tl::unexpected("TOO_LARGE:" +
                        too_large_message(from, read.size_without_line_ends(), !read.ended));
}

// A user's body that begins with the sender marker would name its own sender wherever it
// travels without one; the sender is the command's to name, never the body's. Sent with a
// sender it is only text: every reader takes the sender from the first line alone (or from
// the spool row's own column), and the body after it whole.
tl::expected<void, std::string> check_no_sender_marker(std::string_view body) {
  if (!names_a_sender(body)) return {};
  return tl::unexpected(std::string(
      "INVALID_TEXT:a message sent without a sender may not begin with \"__REPLY_TO__:\" (the "
      "sender is named by the command, never by the message: name your own perch id after the "
      "target); nothing was sent"));
}

std::string delivery_error_line(const DeliveryError& e) {
  switch (e.kind) {
    case DeliveryError::Kind::InvalidId:
      return fmt::format("INVALID_ID:{}", e.message);
    case DeliveryError::Kind::TooLarge:
      return fmt::format("TOO_LARGE:{}", e.message);
    case DeliveryError::Kind::InvalidText:
      return fmt::format("INVALID_TEXT:{}", e.message);
    case DeliveryError::Kind::SpoolFailed:
      break;
  }
  return fmt::format("SEND_FAILED:{}", e.message);
}

std::string print_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// Writes a message of `target` that came before the ring's question, under the line that says
// so; true when all of it was written. A message that shows as nothing writes nothing.
bool write_earlier(std::string_view target, const std::vector<std::string>& lines) {
  if (lines.empty()) return true;
  const std::string text =
      fmt::format(
          "EARLIER:{} (the message below came before your question, so it is not its "
          "answer)\n",
          target) +
      print_lines(lines);
  return platform::write_text(stdout, text) && platform::flush_text(stdout);
}

// Soft-stops one perch and ends its listener: first by letting it notice its missing
// `ready` marker, then by force.
void stop_perch(std::string_view id, const fs::path& dir) {
  std::vector<PerchListener> listeners;
  for (std::uint32_t pid : perch_listener_pids(id, dir))
    listeners.push_back({std::string(id), pid});
  home::soft_stop_perch(dir);
  end_perch_listeners(listeners);
}

// True when something other than a ring hands out what waits for `id` in `dir`: a listener
// of it runs, or its perch is live as `list` shows it (ready, with a record whose processes
// are not all gone), so the listener or the hooks of its session hand its messages out.
bool messages_have_a_reader(std::string_view id, const fs::path& dir) {
  if (!perch_listener_pids(id, dir).empty()) return true;
  return platform::entry_exists_quietly(home::ready_file_at(dir)) &&
         base::read_info_file(home::info_file_at(dir)).has_value() &&
         perch_record_process_alive(dir);
}

}  // namespace

std::vector<std::uint32_t> perch_listener_pids(std::string_view id, const fs::path& dir) {
  std::vector<std::uint32_t> pids;
  if (auto pid = lookup_pid(id, home::yavery_dir())) pids.push_back(*pid);
  if (auto pid = base::get_pid_from_info(dir)) pids.push_back(*pid);
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::erase_if(pids, [&](std::uint32_t pid) {
    return pid == platform::current_pid() || !platform::is_process_alive(pid) ||
           !home::is_own_process(pid, home::OwnRole::Listener, id);
  });
  return pids;
}

void end_perch_listeners(const std::vector<PerchListener>& listeners) {
  const auto yavery = home::yavery_dir();
  const auto deadline = Clock::now() + kStopGrace;
  std::vector<PerchListener> left;
  for (const auto& l : listeners) {
    if (!home::wait_for_end(l.pid, deadline)) left.push_back(l);
  }
  // Ask first, so a listener can leave its records in order; force only if it will not. Each
  // time only while the pid is still that listener: after seconds of waiting it may have ended
  // and its pid gone to some other process.
  const auto still_that_listener = [](const PerchListener& l) {
    return home::is_own_process(l.pid, home::OwnRole::Listener, l.id);
  };
  // A listener that handed over would die of the request and leave its successor listening:
  // the successor is asked in its place, and the first ends with it, with its code.
  std::vector<PerchListener> asked;
  std::vector<PerchListener> handed_over;
  for (std::size_t i = 0; i < left.size(); ++i) {
    const PerchListener l = left[i];
    if (!still_that_listener(l)) continue;
    const auto next = home::successors_of(l.pid, l.id);
    if (next.empty()) {
      asked.push_back(l);
      continue;
    }
    handed_over.push_back(l);
    for (std::uint32_t pid : next) {
      const auto same = [&](const PerchListener& o) { return o.pid == pid; };
      if (std::none_of(left.begin(), left.end(), same)) left.push_back({l.id, pid});
    }
  }
  for (const auto& l : asked) platform::ask_process_to_end(l.pid);
  const auto term_deadline = Clock::now() + kTermGrace;
  const auto force = [&](const PerchListener& l, Clock::time_point until) {
    if (!home::wait_for_end(l.pid, until) && still_that_listener(l)) {
      platform::terminate_process(l.pid);
    }
  };
  // Successors first: a listener that handed over ends once they have.
  for (const auto& l : asked) force(l, term_deadline);
  const auto follow_deadline = Clock::now() + kTermGrace;
  for (const auto& l : handed_over) force(l, follow_deadline);
  for (const auto& l : left) (void)unregister(l.id, l.pid, yavery);
}

void stop_listening_perch(std::string_view id, const fs::path& dir) {
  stop_perch(id, dir);
}

std::optional<std::string> find_own_perch() {
  return home::session_perch(platform::get_env_nonempty("YAV_SESSION_ID"), base::get_parent_pid());
}

namespace {

// How often a waiting ring looks at its registry row.
constexpr std::chrono::seconds kRingRowCheck{1};

/// A waiting ring's row, removed meanwhile (by a repair, or by a sender that could not tell
/// its process) or left to a process that has ended, would send its answer to the spool alone,
/// or to a listener of the id that registers again, for the rest of its wait: it registers
/// again then. A live process's row is left alone, as the id's listener leaves the ring's.
void keep_ring_registered(const WakeListener& wake, Clock::time_point& next_check) {
  const auto now = Clock::now();
  if (now < next_check) return;
  next_check = now + kRingRowCheck;
  // Unlike a listener, a ring writes nothing into a registry it cannot read: it borrows the id
  // for one wait, and its answer reaches it through its spool too, so it leaves setting a
  // damaged registry aside (and the other rows with it) to the id's listeners, which live on.
  const auto kept = keep_row_registered(home::yavery_dir(), wake.id(), wake.address(),
                                        IfUnreadable::LookAgainLater);
  if (kept.error) {
    base::trace_line(
        fmt::format("yav ring as {}: register again failed: {}", wake.id(), kept.error->text()));
  }
}

/// The registry row of `id` when it leads to a listener of the id that runs (not this
/// process), read before a ring takes the row for its wait.
std::optional<ListenerRow> running_listener_row(std::string_view id) {
  auto row = lookup_listener(id, home::yavery_dir());
  if (!row || !row->address || !row->pid || *row->pid == platform::current_pid()) {
    return std::nullopt;
  }
  if (!home::is_own_process(*row->pid, home::OwnRole::Listener, id)) return std::nullopt;
  return row;
}

/// At a ring's end, the row it took goes back to the listener it was taken from while that
/// one still runs and the row is still the ring's: a message sent to the id right after the
/// ring reaches that listener live, instead of its spool until the listener looks at its row
/// again.
void give_row_back(std::string_view id, const ListenerRow& listener) {
  if (!home::is_own_process(*listener.pid, home::OwnRole::Listener, id)) return;
  if (auto r = hand_row_back(id, platform::current_pid(), listener, home::yavery_dir()); !r) {
    base::trace_line(fmt::format("yav ring as {}: row not given back: {}", id, r.error().text()));
  }
}

}  // namespace

int run_setup(std::string_view id, std::string_view mode) {
  auto dir = perch_dir_for(id);
  if (!dir) return fail_with(fmt::format("INVALID_ID:{}", dir.error().message()));
  std::error_code ec;
  fs::create_directories(home::inbox_dir_at(*dir), ec);
  if (ec)
    return fail_with(fmt::format("SETUP_FAILED:{}: {}", platform::utf8_of(*dir), ec.message()));
  const fs::path file = home::info_file_at(*dir);
  auto lock = home::lock_record(file);
  if (!lock) return fail_with(fmt::format("SETUP_FAILED:{}", lock.error().message()));
  if (base::read_info_file(file)) {
    base::print("REGISTERED:{} (perch already set up at {})\n", id, home::to_forward_slash(*dir));
    return 0;
  }
  std::optional<std::string> cwd;
  if (auto here = fs::current_path(ec); !ec) cwd = home::to_forward_slash(here);
  auto info =
      base::InfoJson::make(std::string(id), std::string(mode), 0, home::generate_session_id(),
                           base::PerchState::Listener, base::get_parent_pid(), cwd);
  // No listener yet: the record names no process until `poll` starts one.
  info.pid = base::PidValue::text("BUSY");
  info.parent_id = base::inferred_parent(id);
  if (auto r = home::write_perch_record(file, base::write_info_json(info)); !r) {
    return fail_with(fmt::format("SETUP_FAILED:{}", r.error().message()));
  }
  base::print("REGISTERED:{} ({}); start its listener with: {}\n", id, home::to_forward_slash(*dir),
              base::shell_command(platform::program_to_start(), {"poll", id}));
  return 0;
}

MessageSource standard_input_source() {
  return {platform::read_stdin, platform::stdin_is_terminal()};
}

int run_send(std::string_view target, const std::optional<std::string>& from,
             const std::optional<std::string>& reply_to, bool deferred,
             const MessageSource& input) {
  std::string recipient;
  std::string sender;
  if (reply_to) {
    if (from) {
      return fail_with(
          "INVALID_ARGS:--reply-to names the recipient; give only your own id "
          "(send --reply-to <sender> <own id>)");
    }
    recipient = *reply_to;
    sender = std::string(target);
  } else {
    recipient = std::string(target);
    sender = from ? *from : find_own_perch().value_or("");
  }
  // Every id is checked before standard input is read: a typo must not wait for Ctrl-D.
  for (const std::string& id : {recipient, sender}) {
    if (id.empty()) continue;
    if (auto ok = base::validate_id(id); !ok) {
      return fail_with(fmt::format("INVALID_ID:{}", ok.error().message()));
    }
  }
  // A recipient that could have no perch here (a device name, or an id spelt otherwise than
  // an existing perch where case is ignored) is refused before anything is said of it.
  if (auto dir = perch_dir_for(recipient); !dir) {
    return fail_with(fmt::format("INVALID_ID:{}", dir.error().message()));
  }
  auto read = read_body(input, sender);
  if (!read) return fail_with(read.error());
  const std::string body = std::move(*read);
  if (body.empty()) {
    return fail_with("EMPTY_BODY:nothing to send (the message is read from standard input)");
  }
  if (sender.empty()) {
    if (auto ok = check_no_sender_marker(body); !ok) return fail_with(ok.error());
    // The receiver sees a message from nobody: the caller must know no answer can come back.
    base::print(stderr,
                "WARNING: no perch of this session to send from: the message goes without a "
                "sender, so {} cannot reply (make the session a live agent with /live, or name "
                "your own perch id after the target)\n",
                recipient);
  }
  // A typo spools like any other message (a perch may be set up after its first message),
  // but the sender hears that nobody of that name was ever here.
  const bool never_seen = [&] {
    auto dir = perch_dir_for(recipient);
    return dir && !platform::entry_exists_quietly(home::info_file_at(*dir));
  }();
  auto warn_if_never_seen = [&] {
    if (!never_seen) return;
    base::print(stderr,
                "WARNING: no agent {} was ever seen here (it has no perch record): the message "
                "waits in a new spool until a perch of that name listens; check the id with "
                "{}\n",
                recipient, base::shell_command(platform::program_to_start(), {"list"}));
  };
  if (deferred) {
    if (auto r = deliver_deferred(recipient, sender, body); !r) {
      return fail_with(delivery_error_line(r.error()));
    }
    // A Psyche has no hooks: its wrapper's next poll takes the row.
    base::print("DEFERRED:{} (waits in its spool for its {})\n", recipient,
                base::classify(recipient) == base::PerchKind::Psyche ? "next poll" : "hooks");
    warn_if_never_seen();
    return 0;
  }
  auto route = deliver_body(recipient, sender, body);
  if (!route) return fail_with(delivery_error_line(route.error()));
  switch (*route) {
    case DeliveryRoute::Live:
      base::print("DELIVERED:{}\n", recipient);
      break;
    case DeliveryRoute::Unconfirmed:
      base::print(
          "SPOOLED:{} (its listener was handed the whole message but did not confirm it in time; "
          "it is shown once, live or from its spool)\n",
          recipient);
      break;
    case DeliveryRoute::Spooled:
      base::print("SPOOLED:{} (no listener reached; the message waits in its spool)\n", recipient);
      warn_if_never_seen();
      break;
  }
  return 0;
}

int run_ring(std::string_view target, const std::optional<std::string>& from, std::istream& input,
             std::chrono::milliseconds limit) {
  std::optional<std::string> own = from ? from : find_own_perch();
  if (!own) {
    return fail_with(
        "NO_SELF_ID:ring needs your own id to receive the reply (ring <target> <own id>)");
  }
  auto own_dir = perch_dir_for(*own);
  if (!own_dir) return fail_with(fmt::format("INVALID_ID:{}", own_dir.error().message()));
  if (auto ok = base::validate_id(target); !ok) {
    return fail_with(fmt::format("INVALID_ID:{}", ok.error().message()));
  }
  std::streambuf* buffer = input.rdbuf();
  const MessageSource source{[buffer](char* into, std::size_t size) -> std::ptrdiff_t {
                               if (buffer == nullptr) return 0;
                               return buffer->sgetn(into, static_cast<std::streamsize>(size));
                             },
                             platform::typed_at_terminal(input)};
  auto read = read_body(source, *own);
  if (!read) return fail_with(read.error());
  const std::string body = std::move(*read);
  if (body.empty()) {
    return fail_with("EMPTY_BODY:nothing to send (the message is read from standard input)");
  }
  // Asked before our own registration hides a listener's.
  const bool has_reader = messages_have_a_reader(*own, *own_dir);
  const auto displaced = running_listener_row(*own);
  // A request to stop (the Bash tool's limit, Ctrl+C) ends the wait in order, so the row goes
  // back to the listener as at any other end.
  platform::StopSignals signals;
  // Listen before sending, so a quick answer cannot slip past.
  auto bound = WakeListener::bind(*own, std::chrono::milliseconds(500));
  if (!bound) return fail_with(fmt::format("RING_FAILED:{}", bound.error()));
  std::optional<WakeListener> wake(std::move(*bound));
  const auto give_back = [&] {
    if (displaced) give_row_back(*own, *displaced);
  };
  // The answer comes after the question: a row of the target that was stored by now answers
  // something earlier (a ring that ended before its answer came). Nothing ties a message to
  // a question, so a late answer to an earlier one that comes after this one is still taken.
  auto before = last_row_id_existing_at(*own_dir);
  if (!before) {
    give_back();
    return fail_with(fmt::format("RING_FAILED:the spool of {} cannot be read: {}; nothing was sent",
                                 *own, before.error().text()));
  }
  if (auto sent = deliver_body(target, *own, body); !sent) {
    give_back();
    return fail_with(delivery_error_line(sent.error()));
  }

  // Another sender's message is kept for our own perch as the listener keeps one: the row and
  // what tells its sender it was taken in one transaction, so a ring killed before its answer
  // leaves the message once. When it cannot be kept, its sender is told so (a reset) and
  // keeps it itself.
  auto keep = [&](ReceivedFrame& frame) {
    if (!frame.sender_waiting()) return frame.refuse();
    auto m = split_received(frame.payload(), true);
    if (auto r = frame.keep_in(*own_dir, m.sender, m.body); !r) {
      base::print(stderr, "WARNING: message from '{}' not kept: {}\n", m.sender, r.error().text());
      return frame.refuse();
    }
  };
  // The answer counts as handed out only once it is written out: its frame is acknowledged,
  // or its spool row marked, after that; one that could not be written waits in our spool.
  auto write_answer = [&](const ReceivedMessage& m) {
    return platform::write_text(stdout,
                                print_lines(event_output_lines(*own, m.sender, m.body, false))) &&
           platform::flush_text(stdout);
  };
  enum class Answer { None, Written, Unwritten, EarlierUnwritten } answer = Answer::None;
  // A message of the target that waited from before the question stays for the listener or
  // the hooks that hand out our messages; with neither, it is shown here, as what it is.
  if (!has_reader) {
    if (auto rows = peek_from_existing_at(*own_dir, target)) {
      for (const auto& row : *rows) {
        if (row.id > *before) break;
        auto handed = hand_out_row_at(*own_dir, row.id, [&] {
          return write_earlier(target, event_output_lines(*own, row.from_id, row.body, false));
        });
        if (handed && *handed == RowHandOut::NotHandedOn) {
          answer = Answer::EarlierUnwritten;
          break;
        }
      }
    }
  }
  const auto deadline = Clock::now() + limit;
  auto next_row_check = Clock::now() + kRingRowCheck;
  while (answer == Answer::None) {
    keep_ring_registered(*wake, next_row_check);
    if (auto frame = wake->wait_frame(deadline, signals.interrupt())) {
      auto m = split_received(frame->payload(), true);
      if (m.sender == target && frame->sender_waiting()) {
        if (write_answer(m)) {
          frame->acknowledge();
          answer = Answer::Written;
          break;
        }
        answer = Answer::Unwritten;
      }
      keep(*frame);
      if (answer != Answer::None) break;
    }
    // An answer may also have been stored (sent deferred, or while we could not be reached).
    if (auto rows = peek_from_existing_at(*own_dir, target)) {
      for (const auto& row : *rows) {
        if (row.id <= *before) continue;
        // The own listener may drain the same row meanwhile: only one of us hands it out.
        auto handed = hand_out_row_at(*own_dir, row.id, [&] {
          return write_answer(ReceivedMessage{row.from_id, row.body});
        });
        if (handed && *handed == RowHandOut::Done) answer = Answer::Written;
        if (handed && *handed == RowHandOut::NotHandedOn) answer = Answer::Unwritten;
        if (answer != Answer::None) break;
      }
    }
    if (answer == Answer::None && (Clock::now() >= deadline || signals.check())) break;
  }
  give_back();
  wake->withdraw();
  wake->take_queued(keep);
  wake.reset();
  if (answer == Answer::Unwritten || answer == Answer::EarlierUnwritten) {
    // A reader that has gone wanted no more; any other failure is told by the program.
    const auto failure = platform::standard_output_failure();
    if (failure && failure->reader_gone()) return 1;
    if (answer == Answer::EarlierUnwritten) {
      return fail_with(fmt::format(
          "RING_FAILED:an earlier message from {0} could not be written; it waits in the spool of "
          "{1}, where the answer will wait too",
          target, *own));
    }
    return fail_with(fmt::format(
        "RING_FAILED:the answer from {} could not be written; it waits in the spool of {}", target,
        *own));
  }
  if (answer == Answer::None && signals.received()) {
    return fail_with(fmt::format(
        "NO_REPLY:{} did not answer before the ring was stopped (a later answer waits in the "
        "spool of {})",
        target, *own));
  }
  if (answer == Answer::None) {
    return fail_with(fmt::format(
        "NO_REPLY:{} did not answer within {}s (a later answer waits in the spool of {})", target,
        std::chrono::duration_cast<std::chrono::seconds>(limit).count(), *own));
  }
  return 0;
}

int run_list(const ListFlags& flags, bool live_only) {
  std::optional<std::vector<std::string>> repos;
  if (flags.here) {
    repos = home::derive_current_repo_names();
    if (repos->empty()) base::print(stderr, "not in a repository: --here filters nothing\n");
  }
  auto collected = collect(ListMode::from_flags(flags.all, flags.offline), repos);
  std::vector<ListRow> rows = std::move(collected.live_rows);
  for (auto& row : collected.offline_rows) rows.push_back(std::move(row));
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ListRow& a, const ListRow& b) { return a.id < b.id; });
  if (live_only) {
    // Live agents: their Self perch and its Psyche.
    std::erase_if(rows, [](const ListRow& row) {
      auto info = base::read_info_json(row.info_text);
      return !info ||
             (info->state != base::PerchState::Live && info->state != base::PerchState::Psyche);
    });
  }
  auto show = [&](const ListRow& row) {
    base::print("{}:{}{}", row.is_live ? "LIVE" : "OFFLINE", row.id, row.state_suffix);
    if (flags.verbose) {
      base::print(" pending={}\n  {}", row.pending,
                  row.info_text.empty() ? "(no readable info.json)" : row.info_text);
    }
    base::print("\n");
  };
  const bool any = !rows.empty();
  auto grouped = group_by_parent(std::move(rows));
  for (const auto& group : grouped.groups) {
    show(group.parent);
    for (const auto& child : group.children) show(child);
  }
  for (const auto& orphan : grouped.orphans) show(orphan);
  if (!any) {
    base::print(stderr, "{}\n",
                flags.all       ? "no perches"
                : flags.offline ? "no offline perches"
                                : "no active perches (use --all to include offline ones)");
  }
  for (const auto& waiting : collected.waiting_without_perch) {
    const bool one = waiting.count == 1;
    base::print(stderr, "{} message{} for {}, which has no perch ({})\n", waiting.count,
                one ? " waits" : "s wait", waiting.id, read_without_perch_hint(waiting.id, one));
  }
  if (collected.orphan_count > 0) {
    base::print(stderr, "{} perch director{} without a usable info.json (see `{}`)\n",
                collected.orphan_count, collected.orphan_count == 1 ? "y" : "ies",
                base::shell_command(platform::program_to_start(), {"doctor"}));
  }
  return 0;
}

namespace {

// True when no wrapper of the live agent `self_id` runs: its pair has ended. A wrapper that
// cannot be seen counts as running.
bool psyche_gone(const std::string& self_id) {
  const auto pid = home::read_wrapper_pid_file(self_id);
  return !pid || home::process_ownership(*pid, home::OwnRole::PsycheWrapper, self_id) ==
                     home::Ownership::Other;
}

// What NO_PERCH adds for a perch that stopped while it was the session's: it is still the
// session's, and how to take it up again or end it. A live agent whose Psyche has ended
// (it ends the pair itself once it finds its Self stopped) is taken up by a new start, which
// starts its Psyche too: its listener alone would serve a Self without one. It is ended
// with /signoff, which files the final commune; `live signoff` run bare files none.
std::string stopped_perch_note() {
  const auto session = platform::get_env_nonempty("YAV_SESSION_ID");
  const auto stopped = home::stopped_session_perch(session.value_or(""));
  if (!stopped) return {};
  const std::string& id = stopped->info.yav_id;
  const bool live = stopped->info.state == base::PerchState::Live;
  if (live && psyche_gone(id)) {
    return fmt::format(
        "; {0} stopped in it and is still its own, but its Psyche has ended: /live {0} brings "
        "the pair back (and /signoff after that ends it with a final commune)",
        id);
  }
  const auto program = platform::program_to_start();
  const std::string listen = live ? base::shell_command(program, {"poll", id, "listen", "--live"})
                                  : base::shell_command(program, {"poll", id});
  return fmt::format(
      "; {} stopped in it and is still its own: start its listener again with `{}`{}", id, listen,
      live ? ", or end the agent with /signoff" : "");
}

}  // namespace

int run_whoami() {
  auto own = find_own_perch();
  if (!own)
    return fail_with("NO_PERCH:no active perch belongs to this session" + stopped_perch_note());
  base::print("WHOAMI:{}\n", *own);
  return 0;
}

int run_stop(const std::optional<std::string>& id, bool all) {
  if (id && all) return fail_with("INVALID_ARGS:give a perch id or --all, not both");
  if (all) {
    int stopped = 0;
    for (const auto& entry : home::enumerate_perches()) {
      if (!platform::entry_exists_quietly(home::ready_file_at(entry.dir)) &&
          !lookup_pid(entry.id, home::yavery_dir())) {
        continue;
      }
      stop_perch(entry.id, entry.dir);
      base::print("STOPPED:{}\n", entry.id);
      ++stopped;
    }
    if (stopped == 0) base::print(stderr, "no active perches to stop\n");
    return 0;
  }
  std::optional<std::string> target = id ? id : find_own_perch();
  if (!target) return fail_with("NO_SELF_ID:name the perch to stop (stop <id>) or pass --all");
  auto dir = perch_dir_for(*target);
  if (!dir) return fail_with(fmt::format("INVALID_ID:{}", dir.error().message()));
  if (!platform::entry_exists_quietly(*dir))
    return fail_with(fmt::format("NO_PERCH:{} has no perch", *target));
  stop_perch(*target, *dir);
  base::print("STOPPED:{}\n", *target);
  return 0;
}

int run_list_working(const std::optional<std::string>& self_id) {
  if (self_id) {
    if (auto ok = base::validate_id(*self_id); !ok) {
      return fail_with(fmt::format("INVALID_ID:{}", ok.error().message()));
    }
  }
  int shown = 0;
  for (const auto& entry : home::enumerate_perches()) {
    if (entry.info.state != base::PerchState::Working || !home::is_perch_online_at(entry.dir)) {
      continue;
    }
    if (self_id) {
      auto parent = base::inferred_parent(entry.id);
      if (entry.info.parent_id != *self_id && parent != *self_id) continue;
    }
    base::print("WORKING:{}\n", entry.id);
    ++shown;
  }
  if (shown == 0) base::print(stderr, "no active working perches\n");
  return 0;
}

int run_live_commune(const std::optional<std::string>& self_id, std::istream& input,
                     const std::function<std::string()>& stamp_attributes) {
  std::optional<std::string> self = self_id ? self_id : find_own_perch();
  if (!self) {
    return fail_with("NO_SELF_ID:name the Self to commune for (live commune <self_id>)");
  }
  // Whatever is more than a frame can never be delivered: it is refused, not held in memory.
  auto read = base::read_stream(input, kMaxFramePayload, base::kGiveUpReading);
  if (!read.ended || read.size > read.text.size()) {
    return fail_with("TOO_LARGE:" + too_large_message("", read.size, !read.ended));
  }
  auto result = commune_result(*self, read.text, stamp_attributes);
  if (!result) return fail_with(result.error());
  if (result->delivered) {
    base::print("DELIVERED:{} (commune)\n", result->target);
  } else {
    base::print("SPOOLED:{} (commune; the Psyche is offline and reads it when it listens)\n",
                result->target);
  }
  return 0;
}

}  // namespace yav::transport
