// What the doctor and the session clean-up read of perch directories and spools. Everything
// here only reads, apart from `remove_perch_tree`; lists come sorted by name, so that the
// doctor's rows are the same on every machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "home/perch_enum.h"

namespace yav::doctor {

/// How long the doctor waits for a database that another process holds busy. Shorter than
/// the 5 s of the commands that deliver: a report about many spools must end in bounded time.
inline constexpr int kDoctorBusyMs = 1000;

/// The directories under `yavery`, each followed by the directories in its `nested/`; both
/// levels sorted by name. Symbolic links are never candidates. None when `yavery` cannot be
/// listed.
std::optional<std::vector<std::filesystem::path>> candidate_dirs(
    const std::filesystem::path& yavery);

/// `home::enumerate_perches`, sorted like `candidate_dirs`.
std::vector<home::PerchEntry> sorted_perches();

/// The last component of `dir` as text (invalid UTF-8 replaced); empty when there is none.
std::string dir_name(const std::filesystem::path& dir);

/// True when the parent of `dir` is named exactly "nested".
bool is_nested_dir(const std::filesystem::path& dir);

/// The Self whose running Psyche wrapper protects `dir`: the name less "-psyche"; else, for a
/// nested directory, the perch that holds `nested/`; else the directory's own name.
std::string owning_self_id(const std::filesystem::path& dir);

/// True when `dir` holds at least one directory (not counting links) in `nested/`.
bool has_nested_children(const std::filesystem::path& dir);

/// What a spool holds.
struct SpoolFacts {
  std::int64_t rows = 0;           ///< every row, delivered ones too
  std::int64_t body_chars = 0;     ///< SUM(LENGTH(body)) over every row
  std::int64_t undelivered = 0;    ///< rows not marked delivered: waiting, or held for a listener
  std::int64_t held = 0;           ///< of those, held for a listener that has not settled them
  std::int64_t old_delivered = 0;  ///< delivered rows created before the retention cut-off
};

/// Reads `<perch>/spool.db` without creating or changing anything; none when the perch has no
/// spool. `cutoff` (Unix seconds) separates old delivered rows. The error is a one-line text.
tl::expected<std::optional<SpoolFacts>, std::string> read_spool_facts(
    const std::filesystem::path& perch, std::int64_t cutoff = 0);

/// The undelivered rows of `<perch>/spool.db`, held ones too: 0 without a spool; an error when
/// the spool exists but cannot be read, so a caller about to delete never takes it as empty.
tl::expected<std::int64_t, std::string> undelivered_rows(const std::filesystem::path& perch);

/// Lets the held rows of `<perch>/spool.db` whose listener is gone wait again, as the spool's
/// own readers do when they open it; writes, so only under `--fix`. A perch without a spool
/// is left as it is; a failure leaves the rows held, which still count as undelivered.
void release_gone_holders(const std::filesystem::path& perch);

/// Removes `dir` with everything in it; refuses a link. The error is a one-line text.
tl::expected<void, std::string> remove_perch_tree(const std::filesystem::path& dir);

}  // namespace yav::doctor
