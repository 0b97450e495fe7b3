// The settlement of a perch's unconfirmed frames, in its message spool (`spool.h`).
//
// A frame written whole to a listener whose sender saw no answer in time (no orderly close)
// may have been shown, or may be shown yet: the listener can be slow between its look at the
// sender and its answer. Sender and listener then settle it here, each in one transaction,
// under the frame's key (`frame_key`), so that it is shown exactly once:
// - the sender (after its reset, so the listener sees it gave up) takes the listener's claim
//   that the frame was shown, or else stores the message as a held row: a row with delivered
//   = 2, which no reader takes (the previous version's neither), with the key and the
//   listener's pid in `held_frames` (a sender that cannot write either stores nothing else,
//   and says so);
// - a listener that showed the frame without seeing the sender's answer marks that held row
//   delivered, or else leaves a claim for the sender to find (while the spool cannot be
//   written it keeps the frame out, so its row is not let go, and tries again);
// - a listener that did not show it lets the row wait: it releases the rows it holds
//   (`release_held_frames_at`), and every open of the spool releases those whose listener is
//   gone, and those held for a day by a listener that does not run this very program file
//   (it may be of a version that never settles them; one of this file settles its own).
// Each claim is a row of its own in `frame_claim_list`, numbered in the order they are made,
// so that two claims on one key (two frames of one text through the same two ports) are
// each taken once. A sender takes the oldest claim on its key made after it looked, before
// it wrote its frame (`claims_existing_at`): claims there then are earlier connections'. No
// clock of either end is compared. For a previous version's sender the newest claim of each
// key is also in `frame_claims` (one row a key), with the claiming listener's clock in
// `claimed_at`, which that sender compares with its own; a claim there that no row of the
// list stands for is a previous version's listener's, and is taken as any other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "transport/spool.h"

namespace yav::transport {

/// The statements that create the tables of the live road's unconfirmed frames and
/// the index of the claims, run by the first write that needs them. A version that does not
/// know them never reads them, and the held rows they stand for are not waiting to it.
extern const std::array<std::string_view, 5> kFrameTablesSql;

/// How a sender settled a frame that it wrote whole but saw no answer to in time.
enum class FrameSettled {
  Shown,   ///< the listener claimed it shown: nothing was stored
  Held,    ///< stored as a held row, for the listener to settle
  Stored,  ///< stored as a waiting row
};

/// The claims on a frame's key that a sender found before it wrote the frame.
struct ClaimsFound {
  std::int64_t last = 0;              ///< the number of the newest claim in the list; 0: none
  std::optional<std::int64_t> plain;  ///< the value of the key's row in `frame_claims`
  bool operator==(const ClaimsFound&) const = default;
};

/// The claims on `key` in the spool of `perch`, read by a sender after its connect and before
/// its frame. Creates nothing. A spool that does not exist, or never held a claim, has none;
/// an error when they cannot be read (the sender then takes no claim). A spool that no one
/// wrote for a while and that has no write-ahead log is read as the plain file it then is,
/// without locks or shared memory: the normal live road pays next to nothing for the rare
/// case that needs the look.
tl::expected<ClaimsFound, SpoolError> claims_existing_at(const std::filesystem::path& perch,
                                                         std::string_view key);

/// The sender's side, in one transaction: takes the oldest claim on `key` made since `found`
/// (what `claims_existing_at` found before the frame was written; none when that could not be
/// read, and then no claim is taken), else stores the message: held for the listener of pid
/// `holder` when `hold`, waiting otherwise (the listener refused it).
tl::expected<FrameSettled, SpoolError> settle_frame_at(const std::filesystem::path& perch,
                                                       std::string_view key,
                                                       const std::optional<ClaimsFound>& found,
                                                       std::uint32_t holder, bool hold,
                                                       std::string_view from_id,
                                                       std::string_view body);

/// A listener's side, after it showed the frames of `keys` and did not see their senders'
/// answers: marks each sender's held row delivered, or else claims the frame shown. One
/// transaction for them all.
tl::expected<void, SpoolError> note_frames_shown_at(const std::filesystem::path& perch,
                                                    const std::vector<std::string>& keys);

/// A listener's side, when it keeps the frame of `key` in the spool instead of showing it: its
/// sender's held row, when there is one, simply waits from now on; else the message is stored
/// together with a claim, in one transaction, so that a listener that dies before it
/// answers still leaves its sender nothing to store twice.
tl::expected<void, SpoolError> keep_frame_at(const std::filesystem::path& perch,
                                             std::string_view key, std::string_view from_id,
                                             std::string_view body);

/// Makes wait the held rows of listener `own` that `let_go` lets go (it drops the frame's
/// connection first, so that the frame is never shown live; it keeps a frame that its owner
/// is handing on), and those of listeners that are gone. A spool that does not exist is not
/// made. Returns how many rows now wait; `still_held`, when given, tells whether any stays held.
tl::expected<std::size_t, SpoolError> release_held_frames_at(
    const std::filesystem::path& perch, std::uint32_t own,
    const std::function<bool(std::string_view key)>& let_go, bool* still_held = nullptr);

}  // namespace yav::transport
