// The wake listener of a perch: a loopback TCP socket whose address is registered under the
// perch id, from which the owner takes frames.
//
// A sender learns whether its message was taken from how its connection ends: an orderly
// close once the owner has handed the message on, a reset otherwise. Until then the last
// byte of the frame stays unread, so a listener that dies meanwhile (even by SIGKILL) makes
// the kernel reset the connection, and the sender keeps the message in the spool.
//
// The sender answers that close in turn: it closes in order once it saw it, and resets when
// its wait ended first. A listener that sees no orderly close after handing a message on
// cannot know whether its sender also stored it; the two settle that in the spool under the
// frame's key (spool.h), so the message is shown once.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "platform/socket.h"
#include "platform/wait_set.h"
#include "transport/file_watch.h"
#include "transport/spool.h"
#include "transport/sqlite_db.h"

namespace yav::transport {

/// The accept time-out when none was given, in milliseconds.
inline constexpr std::uint32_t kDefaultAcceptTimeoutMs = 500;
/// How long the end of a listener's life waits for one more late sender.
inline constexpr std::chrono::milliseconds kQueuedQuietTime{100};

/// The frames a wake listener has handed out and that are not answered yet, by their
/// connections' links (`frame_link`): shared with the frames, so that the listener never lets
/// go of a message held for it while its frame is being handed on.
struct FramesOut {
  std::multiset<std::string, std::less<>> links;
  bool refused = false;  ///< one was refused since the listener last looked
  /// A frame shown whose sender has not answered the close yet: its link stays out until the
  /// answer comes or its wait ends, and the listener looks at it beside its other sockets, so
  /// that a sender slow to answer holds up no other sender.
  struct Answer {
    platform::UniqueSocket conn;
    std::string key;
    std::filesystem::path spool;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Answer> answers;
  /// A frame shown whose sender gave up, not yet recorded as shown because its spool could not
  /// be written: its link stays out (so a row held for it is never let go meanwhile) and its
  /// connection open until the record is written, which is tried again now and then.
  struct Unnoted {
    platform::UniqueSocket conn;
    std::string key;
    std::filesystem::path spool;
  };
  std::vector<Unnoted> unnoted;
  std::chrono::steady_clock::time_point next_note_try{};
  bool served = true;  ///< false once the listener has ended: an answer is then waited for
  std::string id;      ///< the listener's id, for its trace lines
};

/// A whole frame from a sender that waits to learn whether it was taken. Destroying it
/// without `acknowledge` refuses it. Move-only.
class ReceivedFrame {
 public:
  ReceivedFrame(platform::UniqueSocket conn, std::string payload)
      : conn_(std::move(conn)), payload_(std::move(payload)) {}
  /// A frame of the live road: `key` is its frame key, `spool` the perch whose spool its
  /// sender stores the message in when it sees no answer.
  ReceivedFrame(platform::UniqueSocket conn, std::string payload, std::string key,
                std::filesystem::path spool)
      : conn_(std::move(conn)),
        payload_(std::move(payload)),
        key_(std::move(key)),
        spool_(std::move(spool)) {}
  ReceivedFrame(ReceivedFrame&&) = default;
  ReceivedFrame& operator=(ReceivedFrame&& other) noexcept {
    if (this != &other) {
      refuse();
      conn_ = std::move(other.conn_);
      payload_ = std::move(other.payload_);
      key_ = std::move(other.key_);
      spool_ = std::move(other.spool_);
      out_ = std::move(other.out_);
    }
    return *this;
  }
  ~ReceivedFrame() { refuse(); }

  /// The payload, unchanged: "__REPLY_TO__:" line and final line feed included.
  const std::string& payload() const { return payload_; }
  /// False once the sender has given up and reset the connection: it keeps the message
  /// itself, so it must not be handed on here too.
  bool sender_waiting() const;
  /// The message was handed on (shown): takes the frame's last byte and closes in order. The
  /// sender's answer is awaited briefly, by its listener beside its other work (here, for a
  /// frame without one); when that is not an orderly close (the sender gave up meanwhile, or
  /// is slow to answer), the frame is settled in the spool as shown.
  void acknowledge();
  /// Keeps the message in the spool of `perch` instead of showing it, then answers the sender:
  /// with the sender's own held row, or a new row and a claim, in one transaction when
  /// `perch` is where the sender stores it. On failure nothing was kept or answered.
  tl::expected<void, SpoolError> keep_in(const std::filesystem::path& perch,
                                         std::string_view from_id, std::string_view body);
  /// Nothing was taken: resets the connection.
  void refuse();

  /// The frame key; empty for a frame not taken from a wake listener.
  const std::string& key() const { return key_; }

 private:
  friend class WakeListener;
  void close_in_order();
  /// The frame is answered: its listener no longer counts it as out.
  void answered(bool refused);

  platform::UniqueSocket conn_;
  std::string payload_;
  std::string key_;
  std::filesystem::path spool_;
  std::shared_ptr<FramesOut> out_;
};

/// One per listening process; move-only. Only processes of the listener's own user may
/// send to it: a connection from any other (asked of the kernel, `loopback_peer_user`) is
/// reset unread, with a line on standard error. Ending its life withdraws the registration (only
/// while the row still names this process) and, for a flat perch, turns the record's pid
/// into the text "BUSY" (only while the record still names this process).
class WakeListener {
 public:
  /// Binds 127.0.0.1 on a system-chosen port and registers the address under `id`. The
  /// accept time-out is kept in whole milliseconds. Errors: "Failed to bind TCP listener:
  /// {error}", "Failed to register address: {error}"; a failed bind leaves nothing behind.
  static tl::expected<WakeListener, std::string> bind(std::string_view id,
                                                      std::chrono::nanoseconds accept_timeout);

  WakeListener(WakeListener&& other) noexcept;
  WakeListener& operator=(WakeListener&&) = delete;
  WakeListener(const WakeListener&) = delete;
  WakeListener& operator=(const WakeListener&) = delete;
  ~WakeListener();

  /// Serves the pending connections at once until a frame is whole, `deadline` (at most the
  /// accept time-out ahead) passes, or `interrupt` fires.
  /// Connections already queued are looked at even when the deadline has passed.
  ///
  /// What is held of frames not yet handed on stays within a few largest frames: a frame is
  /// read only once its header is in and its whole size fits beside the others (oldest
  /// first; small frames have room of their own), and waits unread until then. Each phase
  /// has its own time: kFrameReadLimit to bring the header, then, once admitted, to bring the
  /// frame; a sender left waiting longer than any sender waits for its answer is reset. An
  /// admitted frame's clock stands still while the owner is away from this call, so the
  /// listener's own delays never count against a sender.
  std::optional<ReceivedFrame> wait_frame(std::chrono::steady_clock::time_point deadline,
                                          const platform::Interrupt& interrupt = {});

  /// `wait_frame`, the frame acknowledged at once; returns its payload.
  std::optional<std::string> accept_blocking_until(std::chrono::steady_clock::time_point deadline);

  /// Hands every frame still queued, and those of late senders (which read the address
  /// before it was withdrawn) until none has come for `quiet`, to `hand_on`, which
  /// acknowledges or refuses each. Meant for the end of a listener's life, after `withdraw`.
  void take_queued(const std::function<void(ReceivedFrame&)>& hand_on,
                   std::chrono::milliseconds quiet = kQueuedQuietTime);

  /// Removes the registry row now (only while it names this process), so no new sender
  /// finds this listener. Done at most once; the end of life then skips it.
  void withdraw();

  /// Lets the messages that senders gave up on and hold for this listener wait in the spool
  /// (their connections are dropped first, so their frames are never shown live). Looks at
  /// the spool only when it changed since the last look; `wait_frame` does this itself, and
  /// an owner that does not wait for frames for a while calls it meanwhile.
  void release_held();

  /// When set, the end of life leaves the registry row and the perch record alone.
  void set_skip_cleanup(bool skip) { skip_cleanup_ = skip; }
  bool skip_cleanup() const { return skip_cleanup_; }

  const std::string& id() const { return id_; }
  /// "127.0.0.1:<port>"
  std::string address() const { return socket_.address(); }
  std::uint32_t accept_timeout_ms() const { return accept_timeout_ms_; }
  const std::filesystem::path& info_path() const { return info_path_; }

 private:
  /// A connection whose frame is not whole yet. Everything but the frame's last byte is
  /// read into `data`.
  struct Incoming {
    platform::UniqueSocket conn;
    std::string data;
    std::uint64_t total = 0;  ///< header and payload; 0 until the header is known
    bool admitted = false;    ///< its frame may be read; its size counts as held
    std::string link;         ///< the connection's part of the frame key
    std::chrono::steady_clock::time_point deadline;  ///< the end of its current phase
    /// The system named no owner before anything was written: asked again once bytes come.
    bool owner_unnamed = false;
  };
  enum class Progress { More, Whole, Failed };

  WakeListener(std::string id, std::filesystem::path yavery, std::filesystem::path info_path,
               std::uint32_t accept_timeout_ms, platform::TcpListener socket, Database registry);
  Progress advance(Incoming& in);
  enum class Peer { Own, Refused, Unnamed };
  /// Whether the peer of `conn` is a process of this listener's user; a refusal is logged on
  /// standard error (at most one line a second). `Unnamed` while the system names no owner
  /// and nothing was written yet: wine names the owner of a connection only once its process
  /// has written to it, so the question is asked again when bytes come.
  Peer from_own_user(platform::NativeSocket conn);
  void accept_pending();
  bool admit_waiting();
  std::optional<ReceivedFrame> wait_frame_here(std::chrono::steady_clock::time_point deadline,
                                               const platform::Interrupt& interrupt);
  void serve_incoming(const std::vector<unsigned>& events);
  void mark_record_busy();
  /// Lets go of held messages of this listener: those whose frames are not out (whose
  /// connections are dropped first), or all of them at the end of its life.
  void release_held_now(bool ending);
  void drop_link(std::string_view link);

  std::string id_;
  std::filesystem::path yavery_dir_;
  std::filesystem::path info_path_;
  std::uint32_t accept_timeout_ms_ = kDefaultAcceptTimeoutMs;
  platform::TcpListener socket_;
  // Held for the listener's life, so the registry's WAL files stay in place for senders
  // instead of being made and removed around every single look-up.
  std::optional<Database> registry_;
  // The spool that senders store this id's messages in, and how it stood at the last look
  // for messages held for this listener.
  std::filesystem::path spool_;
  std::optional<FileWatch> held_watch_;
  /// Rows were still held at the last look: their holders are looked at again now and then,
  /// so that one that dies while the spool stays untouched lets them go.
  bool held_left_ = false;
  std::chrono::steady_clock::time_point next_held_look_{};
  std::shared_ptr<FramesOut> out_ = std::make_shared<FramesOut>();
  std::vector<Incoming> incoming_;
  std::deque<ReceivedFrame> whole_;
  /// When the last `wait_frame` returned: admitted frames' clocks stood still since.
  std::optional<std::chrono::steady_clock::time_point> away_since_;
  std::string own_user_;
  std::optional<std::chrono::steady_clock::time_point> last_refusal_logged_;
  std::uint64_t refused_unlogged_ = 0;
  bool skip_cleanup_ = false;
  bool registered_ = true;
  bool alive_ = true;  ///< false once moved from
};

}  // namespace yav::transport
