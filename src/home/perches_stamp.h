// The home-wide stamp of the perches: `<yavery>/.perches-changed`, one random 64-bit nonce
// that every writer of a perch record or a `ready` entry replaces after its write. A reader
// that took the nonce before looking at the perches knows they still stand as it saw them
// while the nonce is the same: no look at any perch folder is needed to tell. Removing a
// perch or its `ready` entry needs no bump: a perch gone never makes a session own one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <tl/expected.hpp>

#include "base/atomic_write.h"

namespace yav::home {

/// `<yavery>/.perches-changed`.
std::filesystem::path perches_stamp_file();

/// The nonce now in `.perches-changed`; none when the file is missing or holds no nonce.
std::optional<std::uint64_t> read_perches_stamp();

/// Replaces `.perches-changed` with a new random nonce (atomically). When it cannot be
/// written the file is removed instead, so that no reader trusts the old nonce; the error
/// then comes only when that fails too.
tl::expected<void, yav::base::IoError> bump_perches_stamp();

/// Replaces the perch record `file` (a perch's `info.json`) with `text`, then bumps the stamp.
/// Fails when the record was not written, or when the stamp still vouches for the old one.
tl::expected<void, yav::base::IoError> write_perch_record(const std::filesystem::path& file,
                                                          std::string_view text);

/// Creates (or replaces) the `ready` entry of the perch folder `dir`, then bumps the stamp.
tl::expected<void, yav::base::IoError> mark_perch_ready(const std::filesystem::path& dir);

}  // namespace yav::home
