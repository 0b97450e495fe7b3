#include "transport/wake_listener.h"

#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/atomic_write.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/print.h"
#include "base/trace.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/perches_stamp.h"
#include "platform/clock.h"
#include "platform/deadline.h"
#include "platform/process.h"
#include "transport/delivery.h"
#include "transport/frame_settlement.h"
#include "transport/perch_dir.h"
#include "transport/registry.h"
#include "transport/registry_mend.h"
#include "transport/wire_frame.h"

namespace yav::transport {

namespace {

constexpr std::chrono::milliseconds kRecordLockWait{2000};
// How many quiet times the end of life waits for late senders in all.
constexpr int kQueuedQuietTimesAtMost = 10;
// Connections taken from the backlog in one go.
constexpr int kAcceptBatch = 128;
// The largest single read into a frame's buffer.
constexpr std::size_t kReadChunk = 1 << 20;
// What may be held of frames not yet handed on, across every connection: a few of the
// largest frames, so that hogging senders cannot drive the listener's memory up...
constexpr std::uint64_t kLargestFrame = 4 + std::uint64_t{kMaxFramePayload};
constexpr std::uint64_t kHeldLimit = 4 * kLargestFrame;
// ... and room besides that only small frames may use, so that the messages people send
// are not held up behind large frames.
constexpr std::uint64_t kSmallFrame = 64 * 1024;
constexpr std::uint64_t kSmallRoom = 4 * 1024 * 1024;
// A sender gives up once its frame is not taken within its own limits, and then resets the
// connection; one still waiting to be admitted after that is not a sender that waits.
constexpr std::chrono::milliseconds kAdmissionWaitLimit = kFrameWriteLimit + kTakenWait;
// How long a listener waits for its sender's answer to the close that says a message was
// taken; past it, the frame is settled in the spool instead.
constexpr std::chrono::milliseconds kSenderAnswerWait{500};
// How long after a failed record of shown frames it is tried again.
constexpr std::chrono::seconds kNoteRetryPause{1};
// How often rows held by other listeners are looked at while the spool stays untouched.
constexpr std::chrono::seconds kHeldLookInterval{5};
// At most one line about refused connections per this time.
constexpr std::chrono::milliseconds kRefusalLogInterval{1000};

bool fits(std::uint64_t held, std::uint64_t total) {
  if (held + total <= kHeldLimit) return true;
  return total <= kSmallFrame && held + total <= kHeldLimit + kSmallRoom;
}

std::uint32_t frame_length(std::string_view header) {
  const auto* b = reinterpret_cast<const unsigned char*>(header.data());
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::uint32_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::min<std::int64_t>(ms, UINT32_MAX));
}

/// The frame of `key` is settled: it no longer counts as out.
void forget_link(FramesOut& out, std::string_view key) {
  if (auto it = out.links.find(link_of_key(key)); it != out.links.end()) out.links.erase(it);
}

/// Records the frames of `out.unnoted` as shown, one transaction per spool. The frames of a
/// spool that cannot be written stay out, to be tried again once the pause has passed (a
/// shown frame let go would wait again, and be shown twice); at the end of the listener's
/// life (`ending`) they are tried again until the settling limit.
void note_unnoted(FramesOut& out, bool ending) {
  const auto limit = platform::steady_now() + kSettleRetryLimit;
  while (!out.unnoted.empty()) {
    if (platform::steady_now() >= out.next_note_try) {
      std::vector<std::filesystem::path> spools;
      for (const auto& u : out.unnoted) {
        if (std::find(spools.begin(), spools.end(), u.spool) == spools.end()) {
          spools.push_back(u.spool);
        }
      }
      for (const auto& spool : spools) {
        std::vector<std::string> keys;
        for (const auto& u : out.unnoted) {
          if (u.spool == spool) keys.push_back(u.key);
        }
        if (auto r = note_frames_shown_at(spool, keys); !r) {
          base::trace_line(
              fmt::format("wake listener {}: {} frame(s) shown, but not noted as shown yet: {}",
                          out.id, keys.size(), r.error().text()));
          out.next_note_try = platform::steady_now() + kNoteRetryPause;
          continue;
        }
        // Closed only now, so that their ports are not used again before the claims are
        // written; and only now may a row held for one of them be let go.
        std::erase_if(out.unnoted, [&](FramesOut::Unnoted& u) {
          if (u.spool != spool) return false;
          forget_link(out, u.key);
          return true;
        });
      }
    }
    if (out.unnoted.empty() || !ending || platform::deadline_passed(limit)) return;
    std::this_thread::sleep_until(std::min(out.next_note_try, limit));
  }
}

/// Settles the answers of shown frames that came or whose wait ended: a frame whose sender did
/// not answer in order is recorded as shown. At the end of the listener's life (`ending`) each
/// answer gets the rest of its time first; else each is looked at once, without waiting.
void settle_answers(FramesOut& out, bool ending) {
  const auto now = platform::steady_now();
  std::erase_if(out.answers, [&](FramesOut::Answer& a) {
    auto answer = platform::wait_orderly_close(a.conn.get(), ending ? a.deadline : now);
    if (!answer && answer.error().timed_out && !ending && now < a.deadline) return false;
    if (answer) {
      forget_link(out, a.key);
    } else {
      out.unnoted.push_back(FramesOut::Unnoted{std::move(a.conn), std::move(a.key), a.spool});
    }
    return true;
  });
  note_unnoted(out, ending);
}

}  // namespace

WakeListener::WakeListener(std::string id, std::filesystem::path yavery,
                           std::filesystem::path info_path, std::uint32_t accept_timeout_ms,
                           platform::TcpListener socket, Database registry)
    : id_(std::move(id)),
      yavery_dir_(std::move(yavery)),
      info_path_(std::move(info_path)),
      accept_timeout_ms_(accept_timeout_ms),
      socket_(std::move(socket)),
      registry_(std::move(registry)),
      own_user_(platform::current_user()) {
  // Where senders store this id's messages: its perch as they find it.
  if (auto perch = perch_dir_for(id_)) {
    spool_ = std::move(*perch);
    held_watch_.emplace(spool_file_watch(spool_));
  }
  out_->id = id_;
}

WakeListener::WakeListener(WakeListener&& other) noexcept
    : id_(std::move(other.id_)),
      yavery_dir_(std::move(other.yavery_dir_)),
      info_path_(std::move(other.info_path_)),
      accept_timeout_ms_(other.accept_timeout_ms_),
      socket_(std::move(other.socket_)),
      registry_(std::move(other.registry_)),
      spool_(std::move(other.spool_)),
      held_watch_(std::move(other.held_watch_)),
      held_left_(other.held_left_),
      next_held_look_(other.next_held_look_),
      out_(std::move(other.out_)),
      incoming_(std::move(other.incoming_)),
      whole_(std::move(other.whole_)),
      away_since_(other.away_since_),
      own_user_(std::move(other.own_user_)),
      last_refusal_logged_(other.last_refusal_logged_),
      refused_unlogged_(other.refused_unlogged_),
      skip_cleanup_(other.skip_cleanup_),
      registered_(other.registered_),
      alive_(std::exchange(other.alive_, false)) {}

tl::expected<WakeListener, std::string> WakeListener::bind(
    std::string_view id, std::chrono::nanoseconds accept_timeout) {
  if (auto ok = base::validate_id(id); !ok) return tl::unexpected(ok.error().message());
  auto yavery = home::yavery_dir();
  auto info = home::info_file(id);
  if (!info) return tl::unexpected(info.error().message());
  auto socket = platform::TcpListener::bind_loopback(128);
  if (!socket) {
    return tl::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
  }
  // Until a frame is answered, any close of its connection resets, also the one the system
  // makes when the listener dies: one killed before the frame came, or before it looked at the
  // connection, must not look to the sender like one that took it. Accepted connections take
  // this from the listening socket at once.
  platform::set_reset_on_close(socket->socket(), true);
  // Registering is the last step, so a failed bind leaves no row behind; the socket closes
  // with `socket` going out of scope.
  auto registry = register_listener(yavery, id, socket->address());
  if (!registry) {
    return tl::unexpected(fmt::format("Failed to register address: {}", registry.error().text()));
  }
  return WakeListener(std::string(id), std::move(yavery), std::move(*info),
                      whole_ms(accept_timeout), std::move(*socket), std::move(*registry));
}

WakeListener::~WakeListener() {
  if (!alive_) return;
  // Senders of frames not handed on learn it from a reset, and keep their messages.
  for (auto& in : incoming_) platform::close_with_reset(std::move(in.conn));
  whole_.clear();
  settle_answers(*out_, true);
  out_->served = false;
  // No frame is shown here any more: what senders hold for this listener waits for the next
  // (but a frame still out with its owner, which settles it).
  release_held_now(true);
  if (!skip_cleanup_) {
    withdraw();
    mark_record_busy();
  }
  // The socket closes with its owner.
}

void WakeListener::withdraw() {
  if (!registered_) return;
  registered_ = false;
  (void)unregister(id_, platform::current_pid(), yavery_dir_);
}

void WakeListener::mark_record_busy() {
  std::error_code ec;
  // A nested perch has no record at the flat path; nothing to do then.
  if (!std::filesystem::is_regular_file(info_path_, ec)) return;
  auto lock = home::lock_record(info_path_, kRecordLockWait);
  if (!lock) return;
  auto info = base::read_info_file(info_path_);
  if (!info) return;
  // A newer listener of the same id may own the record by now; its pid stays.
  if (info->pid.as_number() != platform::current_pid()) return;
  info->pid = base::PidValue::text("BUSY");
  (void)home::write_perch_record(info_path_, base::write_info_json(*info));
}

bool ReceivedFrame::sender_waiting() const {
  return conn_ && !platform::peer_reset(conn_.get());
}

// Takes the frame's last byte and closes our side in order: the sender reads the end of the
// stream, its sign that the message was taken.
void ReceivedFrame::close_in_order() {
  char last;
  (void)platform::receive_now(conn_.get(), &last, 1);
  platform::set_reset_on_close(conn_.get(), false);
  (void)platform::shutdown_write(conn_.get());
}

void ReceivedFrame::answered(bool refused) {
  if (!out_) return;
  forget_link(*out_, key_);
  if (refused) out_->refused = true;
  out_.reset();
}

void ReceivedFrame::acknowledge() {
  if (!conn_) return;
  close_in_order();
  // The sender closes in order once it has seen ours; a reset means it gave up first and
  // stores the message itself, and silence leaves it unknown which it will do. Its listener
  // awaits that answer beside its other senders; the frame stays out meanwhile.
  if (out_ && out_->served && !key_.empty() && !spool_.empty()) {
    out_->answers.push_back(FramesOut::Answer{std::move(conn_), key_, spool_,
                                              platform::steady_now() + kSenderAnswerWait});
    // A sender that gave up while its frame was being shown has answered already: the frame
    // is recorded as shown now, not at the listener's next pass, which a kill may never let
    // come.
    settle_answers(*out_, false);
    out_.reset();
    return;
  }
  auto answer =
      platform::wait_orderly_close(conn_.get(), platform::steady_now() + kSenderAnswerWait);
  // The connection stays open until the claim is written, so its ports are not used again
  // by another connection before that.
  if (!answer && !key_.empty() && !spool_.empty()) {
    FramesOut alone;
    if (out_) alone.id = out_->id;
    alone.unnoted.push_back(FramesOut::Unnoted{std::move(conn_), key_, spool_});
    note_unnoted(alone, true);
  }
  conn_.reset();
  answered(false);
}

tl::expected<void, SpoolError> ReceivedFrame::keep_in(const std::filesystem::path& perch,
                                                      std::string_view from_id,
                                                      std::string_view body) {
  if (key_.empty() || spool_.empty() || perch != spool_) {
    auto kept = spool_message_at(perch, from_id, body);
    if (!kept) return kept;
    hold_after_keep_at_frame_gate();
    acknowledge();
    return kept;
  }
  auto kept = keep_frame_at(perch, key_, from_id, body);
  if (!kept) return kept;
  hold_after_keep_at_frame_gate();
  // The spool already tells the sender it was taken, whatever it sees of this close.
  if (conn_) {
    close_in_order();
    conn_.reset();
  }
  answered(false);
  return {};
}

void ReceivedFrame::refuse() {
  if (!conn_) return;
  platform::close_with_reset(std::move(conn_));
  answered(true);
}

WakeListener::Progress WakeListener::advance(Incoming& in) {
  const platform::NativeSocket fd = in.conn.get();
  for (;;) {
    // A frame waits unread until it is admitted.
    if (in.total != 0 && !in.admitted) return Progress::More;
    // Everything but the frame's last byte may be taken; until the length is known that is
    // at most three bytes of the header.
    const std::uint64_t allowed = in.total != 0 ? in.total - 1 : 3;
    if (in.data.size() < allowed) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(allowed - in.data.size(), kReadChunk));
      const std::size_t had = in.data.size();
      in.data.resize(had + want);
      const auto got = platform::receive_now(fd, in.data.data() + had, want);
      in.data.resize(had + got.size);
      if (got.end == platform::Received::End::Data) continue;
      if (got.end == platform::Received::End::WouldBlock) return Progress::More;
      base::trace_line(fmt::format(
          "wake listener {}: frame dropped: {} after {} bytes", id_,
          got.end == platform::Received::End::Closed ? "closed" : "read failed", in.data.size()));
      return Progress::Failed;
    }
    char next;
    const auto peeked = platform::receive_now(fd, &next, 1, /*peek=*/true);
    if (peeked.end == platform::Received::End::WouldBlock) return Progress::More;
    if (peeked.end != platform::Received::End::Data) {
      base::trace_line(fmt::format("wake listener {}: frame dropped: closed early", id_));
      return Progress::Failed;
    }
    if (in.total != 0) {
      in.data.push_back(next);  // a copy: the byte itself stays in the socket
      return Progress::Whole;
    }
    in.data.push_back(next);
    const std::uint32_t length = frame_length(in.data);
    if (length > kMaxFramePayload) {
      base::trace_line(
          fmt::format("wake listener {}: frame dropped: Message too large: {} bytes", id_, length));
      return Progress::Failed;
    }
    in.total = 4 + std::uint64_t{length};
    if (length == 0) return Progress::Whole;
    char taken;
    (void)platform::receive_now(fd, &taken, 1);
    in.deadline = platform::steady_now() + kAdmissionWaitLimit;
  }
}

bool WakeListener::admit_waiting() {
  std::uint64_t held = 0;
  for (const auto& in : incoming_) {
    if (in.admitted) held += in.total;
  }
  for (const auto& frame : whole_) held += 4 + frame.payload().size();
  const auto now = platform::steady_now();
  bool any = false;
  for (auto& in : incoming_) {
    if (in.total == 0 || in.admitted || !fits(held, in.total)) continue;
    in.admitted = true;
    any = true;
    held += in.total;
    // Its own time to bring the frame starts now. One buffer of the frame's size: growing
    // by copies would hold up to twice as much.
    in.deadline = now + kFrameReadLimit;
    in.data.reserve(static_cast<std::size_t>(in.total));
  }
  return any;
}

WakeListener::Peer WakeListener::from_own_user(platform::NativeSocket conn) {
  auto uid = platform::loopback_peer_user(conn);
  if (uid && *uid == own_user_) return Peer::Own;
  char first;
  if (!uid && uid.error().names_no_owner &&
      platform::receive_now(conn, &first, 1, /*peek=*/true).end ==
          platform::Received::End::WouldBlock) {
    return Peer::Unnamed;
  }
  // A peer gone without a byte sent only looked whether anyone listens (the doctor does):
  // there is nothing to refuse, nor to report.
  if (!uid && uid.error().peer_gone &&
      platform::receive_now(conn, &first, 1, /*peek=*/true).end != platform::Received::End::Data) {
    base::trace_line(fmt::format("wake listener {}: a connection closed before sending", id_));
    return Peer::Refused;
  }
  // One line per refusal, but a flood of them does not flood the log: within a second of
  // the last line they are only counted, and the next line says how many.
  ++refused_unlogged_;
  const auto now = platform::steady_now();
  if (last_refusal_logged_ && now - *last_refusal_logged_ < kRefusalLogInterval) {
    return Peer::Refused;
  }
  const std::string more =
      refused_unlogged_ > 1
          ? fmt::format("; {} refused in all since the last such line", refused_unlogged_)
          : std::string();
  // Out of descriptors, the question itself fails: that says nothing of the sender's user.
  if (!uid && (uid.error().code == EMFILE || uid.error().code == ENFILE)) {
    base::print(stderr,
                "WARNING: {}: refused a connection: file descriptors ran out, so the sender's "
                "user could not be checked ({}); its sender keeps the message (nothing read, "
                "nothing kept{})\n",
                id_, uid.error().message, more);
  } else {
    const std::string who =
        uid ? fmt::format("a process of user {}", *uid)
            : fmt::format("a sender whose user is unknown ({})", uid.error().message);
    base::print(stderr,
                "WARNING: {}: refused a connection from {}: only user {} may send here (nothing "
                "read, nothing kept{})\n",
                id_, who, own_user_, more);
  }
  std::fflush(stderr);
  last_refusal_logged_ = now;
  refused_unlogged_ = 0;
  return Peer::Refused;
}

void WakeListener::accept_pending() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    auto conn = socket_.accept_now();
    if (!conn || !*conn) return;
    // Only this user's processes may put text before its agents. Another user's frame is
    // never read: the reset tells its sender that nothing was taken.
    const Peer peer = from_own_user((*conn)->get());
    if (peer == Peer::Refused) {
      platform::close_with_reset(std::move(**conn));
      continue;
    }
    // As the listening socket does: until the frame is answered, any close resets.
    platform::set_reset_on_close((*conn)->get(), true);
    const auto sender_port = platform::peer_port((*conn)->get());
    incoming_.push_back(Incoming{std::move(**conn),
                                 {},
                                 0,
                                 false,
                                 sender_port ? frame_link(socket_.port(), *sender_port) : "",
                                 platform::steady_now() + kFrameReadLimit,
                                 peer == Peer::Unnamed});
  }
}

void WakeListener::serve_incoming(const std::vector<unsigned>& events) {
  const auto now = platform::steady_now();
  std::vector<Incoming> still;
  still.reserve(incoming_.size());
  for (std::size_t i = 0; i < incoming_.size(); ++i) {
    Incoming& in = incoming_[i];
    const bool waiting = in.total != 0 && !in.admitted;
    // Connections accepted in this round have no readiness yet; their frames usually are
    // there already.
    const unsigned seen = i < events.size() ? events[i] : platform::kReadable;
    if (waiting && (seen & platform::kHangUp) != 0) {
      // Its sender gave up: it keeps the message itself.
      base::trace_line(fmt::format("wake listener {}: frame dropped: sender gone", id_));
      platform::close_with_reset(std::move(in.conn));
      continue;
    }
    if (in.owner_unnamed && seen != 0) {
      // Its sender writes only once it has looked at us: by then its owner can be named.
      const Peer peer = from_own_user(in.conn.get());
      if (peer == Peer::Refused) {
        platform::close_with_reset(std::move(in.conn));
        continue;
      }
      in.owner_unnamed = peer == Peer::Unnamed;
    }
    Progress p = seen != 0 && !in.owner_unnamed ? advance(in) : Progress::More;
    if (p == Progress::Whole) {
      // The payload is taken from the buffer without a copy of it.
      in.data.erase(0, 4);
      if (!base::is_valid_utf8(in.data)) {
        base::trace_line(fmt::format("wake listener {}: frame dropped: not UTF-8", id_));
        platform::close_with_reset(std::move(in.conn));
        continue;
      }
      std::string key = in.link.empty() ? std::string() : frame_key(in.link, in.data);
      whole_.emplace_back(std::move(in.conn), std::move(in.data), std::move(key), spool_);
      continue;
    }
    if (p == Progress::Failed) {
      platform::close_with_reset(std::move(in.conn));
      continue;
    }
    if (now >= in.deadline) {
      base::trace_line(
          fmt::format("wake listener {}: frame dropped: {}", id_,
                      in.total != 0 && !in.admitted
                          ? "no room for it while its sender waited"
                          : fmt::format("not whole within {} ms", kFrameReadLimit.count())));
      platform::close_with_reset(std::move(in.conn));
      continue;
    }
    still.push_back(std::move(in));
  }
  incoming_ = std::move(still);
}

void WakeListener::release_held() {
  settle_answers(*out_, false);
  if (!held_watch_) return;
  // A refused frame's sender may hold the message already: look even without a change.
  const bool refused = std::exchange(out_->refused, false);
  // Rows held by another listener wait for it; one that dies writes nothing to the spool,
  // so while rows are held their holders are looked at again now and then.
  const auto now = platform::steady_now();
  const bool due = held_left_ && now >= next_held_look_;
  if (!refused && !due && !held_watch_->changed()) return;
  next_held_look_ = now + kHeldLookInterval;
  auto before = held_watch_->take();
  release_held_now(false);
  if (before) held_watch_->settle(before);
}

void WakeListener::release_held_now(bool ending) {
  if (spool_.empty()) return;
  bool accepted = false;
  bool still_held = false;
  auto released = release_held_frames_at(
      spool_, platform::current_pid(),
      [&](std::string_view key) {
        const std::string_view link = link_of_key(key);
        // Its owner answers it: shown, kept, or refused (and then looked at again).
        if (out_->links.contains(link)) return false;
        if (ending) return true;
        // A connection still queued in the system may be that frame's too.
        for (std::size_t before = incoming_.size() + 1; !accepted && incoming_.size() != before;) {
          before = incoming_.size();
          accept_pending();
        }
        accepted = true;
        drop_link(link);
        return true;
      },
      &still_held);
  held_left_ = still_held;
  if (!released) {
    base::trace_line(fmt::format("wake listener {}: held messages not released: {}", id_,
                                 released.error().text()));
    if (held_watch_) held_watch_->reset();
  }
}

// Drops the connection of a frame whose sender gave up and holds the message for this
// listener, so that it is never shown here.
void WakeListener::drop_link(std::string_view link) {
  std::erase_if(incoming_, [&](Incoming& in) {
    if (in.link != link) return false;
    platform::close_with_reset(std::move(in.conn));
    return true;
  });
  std::erase_if(whole_, [&](ReceivedFrame& frame) {
    if (link_of_key(frame.key()) != link) return false;
    frame.refuse();
    return true;
  });
}

std::optional<ReceivedFrame> WakeListener::wait_frame(
    std::chrono::steady_clock::time_point deadline, const platform::Interrupt& interrupt) {
  release_held();
  const auto now = platform::steady_now();
  if (away_since_) {
    // A frame larger than the socket's buffer comes in only as it is read: the time the
    // owner spent elsewhere is not its sender's to make up for. (What a sender had sent
    // meanwhile is read before any deadline is looked at.)
    const auto away = now - *away_since_;
    for (auto& in : incoming_) {
      if (in.admitted) in.deadline += away;
    }
  }
  auto frame = wait_frame_here(deadline, interrupt);
  away_since_ = platform::steady_now();
  return frame;
}

std::optional<ReceivedFrame> WakeListener::wait_frame_here(
    std::chrono::steady_clock::time_point deadline, const platform::Interrupt& interrupt) {
  const auto longest = platform::steady_now() + std::chrono::milliseconds(accept_timeout_ms_);
  const auto end = std::min(deadline, longest);
  // The first look never waits past what is already there when the deadline has passed.
  bool look_now = platform::deadline_passed(end);
  admit_waiting();
  for (;;) {
    if (!whole_.empty()) {
      ReceivedFrame frame = std::move(whole_.front());
      whole_.pop_front();
      if (!frame.key().empty()) {
        out_->links.emplace(link_of_key(frame.key()));
        frame.out_ = out_;
      }
      return frame;
    }
    auto wake_at = end;
    for (const auto& in : incoming_) wake_at = std::min(wake_at, in.deadline);
    for (const auto& a : out_->answers) wake_at = std::min(wake_at, a.deadline);
    if (!out_->unnoted.empty()) wake_at = std::min(wake_at, out_->next_note_try);
    platform::WaitSet set;
    const std::size_t listening = set.add(socket_.socket());
    const auto interrupted = set.add(interrupt);
    // A sender's answer to a shown frame is awaited here, beside the other senders' frames.
    for (const auto& a : out_->answers) set.add(a.conn.get());
    // A frame that waits for room is not read; only its sender giving up is noticed.
    std::vector<std::size_t> entries;
    entries.reserve(incoming_.size());
    for (const auto& in : incoming_) {
      const bool waiting = in.total != 0 && !in.admitted;
      entries.push_back(set.add(in.conn.get(), !waiting));
    }
    int ready = set.wait(look_now ? platform::steady_now() : wake_at);
    look_now = false;
    if (ready < 0) return std::nullopt;
    std::vector<unsigned> events(incoming_.size(), platform::kNotReady);
    if (ready > 0) {
      for (std::size_t i = 0; i < incoming_.size(); ++i) events[i] = set.seen(entries[i]);
      if (set.seen(listening) != platform::kNotReady) accept_pending();
    }
    serve_incoming(events);
    settle_answers(*out_, false);
    if (!whole_.empty()) continue;
    if (interrupted && ready > 0 && set.seen(*interrupted) != platform::kNotReady) {
      return std::nullopt;
    }
    // A frame whose header just came in, or that room was just made for, is read at once.
    if (admit_waiting()) {
      look_now = true;
      continue;
    }
    if (platform::deadline_passed(end)) return std::nullopt;
  }
}

std::optional<std::string> WakeListener::accept_blocking_until(
    std::chrono::steady_clock::time_point deadline) {
  auto frame = wait_frame(deadline);
  if (!frame) return std::nullopt;
  frame->acknowledge();
  return frame->payload();
}

void WakeListener::take_queued(const std::function<void(ReceivedFrame&)>& hand_on,
                               std::chrono::milliseconds quiet) {
  // A sender that read the address before the row was withdrawn may still be on its way
  // to connect. So the socket stays open until no connection has come for a quiet time,
  // within an overall limit; what is not whole by then is reset, and its sender keeps it.
  const auto limit = platform::steady_now() + quiet * kQueuedQuietTimesAtMost;
  auto quiet_until = platform::steady_now() + quiet;
  for (;;) {
    const std::size_t known = incoming_.size();
    auto frame = wait_frame(incoming_.empty() ? std::min(quiet_until, limit) : limit);
    const auto now = platform::steady_now();
    if (frame) {
      hand_on(*frame);
      quiet_until = platform::steady_now() + quiet;
      continue;
    }
    // A new connection restarts the quiet time; one still bringing its frame is waited for.
    if (incoming_.size() > known) quiet_until = now + quiet;
    if (now >= limit) break;
    if (now >= quiet_until && incoming_.empty()) break;
  }
  for (auto& in : incoming_) platform::close_with_reset(std::move(in.conn));
  incoming_.clear();
}

}  // namespace yav::transport
