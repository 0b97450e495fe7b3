/*
 * Records the last version the user saw in a sentinel file and, after an update, builds the block
 * that offers the changelog. `version_prompt` parses the current version, locks and reads the
 * sentinel, and compares the two as `SemverTuple`s. When the current version is newer, it reads
 * CHANGELOG.md from `CLAUDE_PLUGIN_ROOT` and takes the release dates and step count from
 * `parse_changelog`, `parse_h2` and `sections_between`. It advances the sentinel, then uses `fill`
 * to build either the resolved or the degraded instructions. `run_version_remind` writes an older
 * version into the sentinel so that a later stop offers again.
 */
#include "hooks/version_changelog.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/json.h"
#include "base/print.h"
#include "base/utf8.h"
#include "home/file_lock.h"
#include "home/layout.h"
#include "home/text_file.h"
#include "platform/console_text.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::hooks {

namespace {

// `fill` matches placeholders by position only. The seven values in `build_block_reason` must
// follow this order: old, new, old_date, new_date, step_count, changelog_path, instructions.
constexpr std::string_view kChangelogBlock = R"yav(<qvl-version-changelog>
  <old>{}</old>
  <new>{}</new>
  <old_date>{}</old_date>
  <new_date>{}</new_date>
  <step_count>{}</step_count>
  <changelog_path>{}</changelog_path>
  <instructions>
{}
  </instructions>
</qvl-version-changelog>)yav";

// Six placeholders are filled in this order: the question, the date suffix placed right after the
// quoted question, then old and new twice for the two range conditions.
constexpr std::string_view kResolved =
    R"yav(Render an AskUserQuestion to confirm whether the user wants to see the changelog for this QVL plugin update.

Before invoking AskUserQuestion, write one short pre-question line that names the version transition (and dates if both <old_date> and <new_date> are non-empty), e.g. "{}"{}.

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and print every H2 section where {} < version <= {}, verbatim markdown. Preserve the original H2 lines, bullet structure, and the user-facing H3 subsections (Added / Changed / Fixed / Removed / Deprecated / Security / Reverted). OMIT any "### BTS" subsection entirely — those are behind-the-scenes notes the user does not want to see. If a version has only a "### BTS" subsection with no user-facing content, render the H2 header and date alone with a single line "(no user-facing changes this release)". Render in the order they appear in the file (newest first). Do not summarize, do not paraphrase the bullets you do show.

  2. "Yes, highlights only" — On selection: read $CLAUDE_PLUGIN_ROOT/CHANGELOG.md and synthesize 2-5 highlight bullets across the H2 sections where {} < version <= {}. Draw ONLY from the "### Added", "### Changed", "### Fixed", "### Removed", "### Deprecated", "### Security", and "### Reverted" subsections. Do NOT draw from "### BTS" subsections — those are behind-the-scenes notes and must never appear in highlights. Pick the most impactful user-facing items across the range. Append exactly this pointer at the end: "See $CLAUDE_PLUGIN_ROOT/CHANGELOG.md for full detail."

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

When the question text mentions multiple versions (step_count > 1), the multi-version skip rendering applies: "Yes, full changelog" prints ALL interim H2 sections (not just the endpoints).

After completing the user's choice, return control to whatever the user was working on before this prompt.)yav";

// Two placeholders are filled: the old and the new version.
constexpr std::string_view kDegraded =
    R"yav(Render an AskUserQuestion to confirm whether the user wants to acknowledge the QVL plugin update.

The detailed changelog is NOT available right now — $CLAUDE_PLUGIN_ROOT/CHANGELOG.md was not readable at hook time. Do NOT attempt to read the file; you have only the metadata in the block payload.

Before invoking AskUserQuestion, write one short pre-question line such as: "QVL plugin updated v{} → v{}. Detailed changelog not available right now."

Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):

  1. "Yes, full changelog" — On selection: respond briefly that the changelog file is not available right now. Suggest the user check the repository's CHANGELOG.md directly (e.g., on GitHub). Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  2. "Yes, highlights only" — On selection: respond briefly that the changelog file is not available right now and you cannot summarize. Suggest the user check the repository's CHANGELOG.md directly. Do NOT attempt to fetch $CLAUDE_PLUGIN_ROOT/CHANGELOG.md.

  3. "Skip" — On selection: take no action. Acknowledge briefly ("OK, skipping.") and continue with the user's prior intent.

If the user provides freeform input via AskUserQuestion's "Other" option, treat all continuation phrases (later / not now / ignore / stop asking / no) as "Skip".

After completing the user's choice, return control to whatever the user was working on before this prompt.)yav";

// Fills the "{}" places of `pattern` in order. Inserted values are never scanned again.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  // If the values run out, the remaining "{}" stay literally in the output, and extra values are
  // ignored. For example, "a{}b{}" with one value "X" gives "aXb{}". Scanning resumes in the
  // pattern after the placeholder, so braces inside a value are copied as they are.
  std::string out;
  auto value = values.begin();
  for (std::size_t at = 0;;) {
    const auto place = pattern.find("{}", at);
    if (place == std::string_view::npos || value == values.end()) {
      out.append(pattern.substr(at));
      return out;
    }
    out.append(pattern.substr(at, place - at)).append(*value++);
    at = place + 2;
  }
}

bool all_digits(std::string_view part) {
  // An empty part fails, so "1..2" and "1.2." are not plain versions. Leading zeros such as "01"
  // still pass.
  if (part.empty()) return false;
  for (char ch : part)
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool is_date_shape(std::string_view text) {
  // Only the shape is checked. "9999-99-99" passes, because the date is copied into the block,
  // never computed with.
  if (text.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

bool is_plain_semver(std::string_view text) {
  int parts = 0;
  for (std::size_t at = 0;; ++parts) {
    const auto dot = text.find('.', at);
    if (!all_digits(text.substr(at, dot == std::string_view::npos ? dot : dot - at))) return false;
    if (dot == std::string_view::npos) return parts + 1 == 3;
    at = dot + 1;
  }
}

std::optional<SemverTuple> parse_semver_tuple(std::string_view text) {
  if (!is_plain_semver(text)) return std::nullopt;
  std::uint32_t numbers[3];
  const char* at = text.data();
  const char* end = text.data() + text.size();
  for (auto& n : numbers) {
    // A part above 32 bits, such as "4294967296", fails with an out-of-range error even though the
    // text is a plain version.
    auto [next, ec] = std::from_chars(at, end, n);
    if (ec != std::errc()) return std::nullopt;
    // After the third number, `at` points one past the end but is never read again.
    at = next + 1;  // past the "."
  }
  return SemverTuple{numbers[0], numbers[1], numbers[2]};
}

std::filesystem::path sentinel_path() {
  return home::qvl_home() / "last-seen-version.json";
}

std::optional<std::string> read_sentinel() {
  auto text = home::read_utf8_file(sentinel_path());
  if (!text) return std::nullopt;
  auto json = base::parse_json(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto member = json->find("version");
  if (member == json->end() || !member->is_string()) return std::nullopt;
  std::string version = member->get<std::string>();
  // A sentinel holding a non-plain version counts as missing. `version_prompt` then overwrites it
  // with the current version and presents nothing.
  if (!is_plain_semver(version)) return std::nullopt;
  return version;
}

tl::expected<void, base::IoError> write_sentinel(std::string_view version) {
  base::Json record = base::Json::object();
  record["version"] = std::string(version);
  return base::atomic_write_string(sentinel_path(), base::dump_compact(record));
}

std::optional<ChangelogHeading> parse_h2(std::string_view line) {
  // The byte order mark is stripped here as well, so a first line passed alone still matches.
  if (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  line = base::trim_end_white_space(line);
  constexpr std::string_view kOpen = "## [";
  if (!line.starts_with(kOpen)) return std::nullopt;
  line.remove_prefix(kOpen.size());
  const auto close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  const auto version = parse_semver_tuple(line.substr(0, close));
  if (!version) return std::nullopt;
  const auto rest = line.substr(close + 1);
  // After "]" the text must be exactly " - " plus a 10-character date. "## [1.2.3]" with no date,
  // or with words after the date, is not a heading and counts as body text of the entry before it.
  if (rest.size() != 13 || !rest.starts_with(" - ") || !is_date_shape(rest.substr(3)))
    return std::nullopt;
  return ChangelogHeading{*version, std::string(rest.substr(3))};
}

std::vector<ChangelogEntry> parse_changelog(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::vector<ChangelogEntry> entries;
  bool in_entry = false;
  bool first_line = true;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A carriage return before each line feed is dropped, so CRLF files split like LF files.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto heading = parse_h2(line)) {
      entries.push_back({heading->version, std::move(heading->date), {}});
      in_entry = true;
      first_line = true;
      continue;
    }
    // Lines before the first release heading, such as a title or introduction, are discarded.
    if (!in_entry) continue;
    std::string& body = entries.back().body;
    // Lines are joined with a line feed and no final one. A heading followed by "a" and "b" gives
    // body "a\nb". A blank line right after the heading makes the body start with a line feed.
    if (!first_line) body += '\n';
    body.append(line);
    first_line = false;
  }
  return entries;
}

std::vector<ChangelogEntry> sections_between(const std::vector<ChangelogEntry>& entries,
                                             SemverTuple low, SemverTuple high) {
  std::vector<ChangelogEntry> kept;
  for (const auto& entry : entries)
    if (low < entry.version && entry.version <= high) kept.push_back(entry);
  // The sort is stable, so a version that appears twice keeps its file order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.version < b.version; });
  return kept;
}

std::string current_version(std::string_view program_version) {
#ifdef YAV_TEST_OVERRIDES
  if (auto forced = platform::get_env_nonempty("QVL_OVERRIDE_PKG_VERSION")) return *forced;
#endif
  return std::string(program_version);
}

std::string build_block_reason(std::string_view old_version, std::string_view new_version,
                               const std::optional<std::string>& old_date,
                               const std::optional<std::string>& new_date, std::uint64_t step_count,
                               bool changelog_resolved) {
  const std::string steps = std::to_string(step_count);
  const std::string question =
      step_count == 1
          ? fmt::format("QVL plugin updated v{} \u2192 v{}. Print changelog?", old_version,
                        new_version)
          : fmt::format("QVL plugin updated v{} \u2192 v{} ({} versions). Print changelog?",
                        old_version, new_version, steps);
  // The date suffix appears only when both releases were found in the changelog, giving "
  // (released A → released B)".
  const std::string dates =
      old_date && new_date ? fmt::format(" (released {} \u2192 released {})", *old_date, *new_date)
                           : std::string();
  const std::string instructions =
      changelog_resolved
          ? fill(kResolved, {question, dates, old_version, new_version, old_version, new_version})
          : fill(kDegraded, {old_version, new_version});
  return fill(
      kChangelogBlock,
      {old_version, new_version, old_date.value_or(""), new_date.value_or(""), steps,
       changelog_resolved ? "$CLAUDE_PLUGIN_ROOT/CHANGELOG.md" : "NOT_RESOLVED", instructions});
}

std::optional<std::string> version_prompt(std::string_view program_version) {
  const std::string current = current_version(program_version);
  const auto new_tuple = parse_semver_tuple(current);
  if (!new_tuple) return std::nullopt;
  // One stop at a time decides, so sessions stopping together present the block once.
  auto lock = home::lock_record(sentinel_path());
  // If the lock cannot be taken, nothing is shown and the sentinel is left untouched, so a later
  // stop decides again.
  if (!lock) return std::nullopt;
  const auto seen = read_sentinel();
  const auto old_tuple = seen ? parse_semver_tuple(*seen) : std::nullopt;
  if (!old_tuple) {
    // A version too large to compare ("4294967296.0.0", which version-remind takes) counts
    // as no sentinel too: kept, it would silence every later update.
    (void)write_sentinel(current);
    return std::nullopt;
  }
  // An equal version means no update. A lower current version (a downgrade) is returned without
  // rewriting, so the newer sentinel stays.
  if (*old_tuple >= *new_tuple) return std::nullopt;

  std::optional<std::string> text;
  // An unset or empty `CLAUDE_PLUGIN_ROOT`, or an unreadable file, leaves `text` empty. The block
  // is then degraded, with no dates and one step.
  if (auto root = platform::get_env_nonempty("CLAUDE_PLUGIN_ROOT")) {
    if (auto read = home::read_utf8_file(platform::path_from_utf8(*root) / "CHANGELOG.md"))
      text = std::move(*read);
  }
  std::optional<std::string> old_date, new_date;
  std::uint64_t steps = 1;
  if (text) {
    const auto entries = parse_changelog(*text);
    for (const auto& entry : entries) {
      // If a version has more than one heading, the first in file order supplies its date.
      if (!old_date && entry.version == *old_tuple) old_date = entry.date;
      if (!new_date && entry.version == *new_tuple) new_date = entry.date;
    }
    // This counts the releases in the range (old, new]. With old 1.0.0, new 1.3.0 and headings
    // 1.3.0, 1.2.0, 1.1.0 and 1.0.0, steps is 3. If the changelog lists none of them, steps stays
    // 1.
    steps = std::max<std::uint64_t>(1, sections_between(entries, *old_tuple, *new_tuple).size());
  }
  // All reading happens before this write, so the sentinel moves only when the block is about to
  // be returned.
  if (!write_sentinel(current)) return std::nullopt;
  // The stored text is shown as written, including any leading zeros, not rebuilt from the tuple.
  return build_block_reason(*seen, current, old_date, new_date, steps, text.has_value());
}

int run_version_remind(std::string_view old_version) {
  // Only the shape is checked, so a part too large for 32 bits is written. `version_prompt` then
  // treats it as no sentinel and replaces it without showing anything.
  if (!is_plain_semver(old_version)) {
    platform::write_text(stderr, "error: <old version> must match X.Y.Z semver\n");
    return 1;
  }
  // The write is atomic, so a failure leaves the previous sentinel in place and only the message
  // reports it.
  if (auto written = write_sentinel(old_version); !written) {
    base::print(stderr, "error: write sentinel: {}\n", written.error().message());
    return 1;
  }
  return 0;
}

}  // namespace yav::hooks
