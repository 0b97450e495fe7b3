/*
 * Runs one echo commune for a Self: after checking the ids and taking a per-Self lock file, it
 * finds the session transcript, copies the lines written after the stored cursor into a reserved
 * excerpt file and renders them as short text lines. That text, the Self's context blocks and
 * instructions form the prompt fed on standard input to a `claude` child under a time limit. The
 * child's JSON answer is reduced to its result text, split at separator lines into briefs, and
 * each brief goes out as an escaped EVENT line. Every failure before a delivery returns 1 with the
 * cursor untouched; the cursor moves forward only after a brief reached the Psyche.
 */
#include "commune/echo_commune.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/atomic_write.h"
#include "base/event_escape.h"
#include "base/json.h"
#include "base/perch_id.h"
#include "base/perch_record.h"
#include "base/print.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "commune/context_blocks.h"
#include "commune/self_project_stamp.h"
#include "commune/transcript_excerpt.h"
#include "home/commune_cursor.h"
#include "home/echo_input.h"
#include "home/layout.h"
#include "platform/clock.h"
#include "platform/path_lock.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "transport/delivery.h"

namespace yav::commune {

namespace fs = std::filesystem;

namespace {

// Passed to `--allowed-tools`: file reading and searching plus three git inspection commands, so
// the summariser can look at the excerpt and the repository.
constexpr std::string_view kAllowedTools =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

// The whole trimmed text must be one integer: " 42\n" gives 42, while "12x" or an empty text give
// none.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  text = base::trim_white_space(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The Self's commune cursor; 0 (the whole transcript) when there is none yet.
std::int64_t read_cursor(std::string_view self_id) {
  auto path = home::last_commune_epoch_path(self_id);
  if (!path) return 0;
  auto text = base::read_file(*path, platform::Links::Refuse);
  if (!text) return 0;
  // A cursor file that does not hold a number counts as 0, so the whole transcript is read again.
  return parse_i64(*text).value_or(0);
}

// Moves the cursor to `epoch`, never backwards: a sign-off may have set it meanwhile.
void advance_cursor(std::string_view self_id, std::int64_t epoch) {
  // The cursor is read again here rather than reusing the value from the start of the run, so a
  // later value written meanwhile is kept.
  if (read_cursor(self_id) >= epoch) return;
  home::write_last_commune_epoch(self_id, epoch);
}

// The text of one content item or content value, as the prompt shows it.
std::string content_text(const base::Json& content) {
  // A plain string is used as is; an array keeps only its "text" and "thinking" items; any other
  // value is shown as compact JSON.
  if (content.is_string()) return content.get<std::string>();
  if (content.is_array()) {
    std::string out;
    for (const base::Json& item : content) {
      if (!item.is_object()) continue;
      auto type = item.find("type");
      if (type == item.end() || !type->is_string()) continue;
      const std::string& kind = type->get_ref<const std::string&>();
      // Items of other types, such as tool calls, are dropped:
      // [{"type":"text","text":"a"},{"type":"tool_use"},{"type":"thinking","thinking":"b"}] gives
      // "a\n(thinking) b".
      const char* field = kind == "text" ? "text" : kind == "thinking" ? "thinking" : nullptr;
      if (field == nullptr) continue;
      auto value = item.find(field);
      if (value == item.end() || !value->is_string()) continue;
      if (!out.empty()) out += "\n";
      if (kind == "thinking") out += "(thinking) ";
      out += value->get_ref<const std::string&>();
    }
    return out;
  }
  return base::dump_compact(content);
}

// The excerpt's lines as "[time] role: text", far fewer bytes than the JSON lines.
std::string render_excerpt(std::string_view excerpt) {
  std::string out;
  std::size_t start = 0;
  // A last line without a line feed is still read, because `end` falls back to the text's size.
  while (start < excerpt.size()) {
    std::size_t end = excerpt.find('\n', start);
    if (end == std::string_view::npos) end = excerpt.size();
    auto line = base::parse_json(excerpt.substr(start, end - start));
    start = end + 1;
    // Lines that are not JSON objects are skipped, so a line cut short in the transcript costs
    // nothing but itself.
    if (!line || !line->is_object()) continue;
    std::string time = line->value("timestamp", std::string());
    std::string role = line->value("type", std::string());
    std::string text;
    if (auto message = line->find("message"); message != line->end() && message->is_object()) {
      if (auto content = message->find("content"); content != message->end()) {
        text = content_text(*content);
      }
    }
    // Missing fields become empty text: {"timestamp":"T","type":"user","message":{"content":"hi"}}
    // becomes "[T] user: hi".
    out += fmt::format("[{}] {}: {}\n", time, role, text);
  }
  return out;
}

// Every progress and failure message of the run goes to standard error with the same prefix.
void say(std::string_view text) {
  base::print(stderr, "[echo-commune] {}\n", text);
}

}  // namespace

std::chrono::seconds summariser_limit() {
  if (auto text = platform::get_env_nonempty("YAV_ECHO_COMMUNE_TIMEOUT_SECS")) {
    // Only a positive whole number overrides the limit; "0", "-5" or "abc" fall back to 300
    // seconds.
    if (auto secs = parse_i64(*text); secs && *secs > 0) return std::chrono::seconds(*secs);
  }
  return kSummariserLimit;
}

std::string compose_echo_commune_event(std::string_view from, std::string_view timestamp,
                                       const store::Stamp& stamp, std::string_view note,
                                       std::string_view body) {
  return fmt::format(R"(<EVENT type="echo_commune" from="{}" timestamp="{}"{} note="{}">{}</EVENT>)",
                     base::event_attr_escape(from), base::event_attr_escape(timestamp),
                     store::event_attrs(stamp), base::event_attr_escape(note),
                     base::event_body_escape(body));
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              const store::Stamp& stamp, bool forward_to_self,
                              const PsycheDelivery& to_psyche, const SelfDelivery& to_self) {
  // Every line names the same sender, `<self_id>-psyche`, whether it goes to the Psyche or to the
  // Self.
  const std::string sender = fmt::format("{}-psyche", self_id);
  for (const std::string& brief : briefs) {
    // Empty briefs, such as the piece between two adjacent separator lines, send nothing.
    if (brief.empty()) continue;
    const std::string line =
        compose_echo_commune_event(sender, timestamp, stamp, kEchoCommuneNote, brief);
    to_psyche(psyche_id, line);
    // The Self gets the same line right after the Psyche, whatever the Psyche delivery did.
    if (forward_to_self) to_self(self_id, sender, line);
  }
}

platform::ChildSpec build_haiku_cmd(const fs::path& cwd, const fs::path& first_dir,
                                    const fs::path& second_dir) {
  platform::ChildSpec spec;
  // The prompt is not part of the argument list; the caller sets it as standard input.
  spec.argv = {"claude",
               "-p",
               "--model",
               "haiku",
               "--effort",
               "low",
               "--output-format",
               "json",
               "--disable-slash-commands",
               "--allowed-tools",
               std::string(kAllowedTools),
               "--add-dir",
               platform::utf8_of(first_dir),
               "--add-dir",
               platform::utf8_of(second_dir)};
  spec.cwd = cwd;
  spec.env = {{"YAV_SESSION_ID", std::nullopt}, {"YAV_ECHO_COMMUNE", "1"}};
  return spec;
}

std::optional<fs::path> find_transcript(std::string_view session_id,
                                        const std::optional<fs::path>& project_dir) {
  // The id is checked before it becomes part of a file name under the projects root; a rejected id
  // finds nothing.
  if (!base::check_path_name(session_id)) return std::nullopt;
  const fs::path root = home::claude_projects_root();
  const std::string name = std::string(session_id) + ".jsonl";
  std::error_code ec;
  if (project_dir) {
    // The folder name comes from encoding the project path the way the projects root names its
    // folders; when that file is missing, the scan below runs.
    fs::path direct = root / platform::path_from_utf8(home::encode_project_path(*project_dir)) /
                      platform::path_from_utf8(name);
    if (fs::is_regular_file(direct, ec)) return direct;
  }
  // Long project paths are cut and suffixed by Claude Code, and a resumed session keeps its
  // first folder: only the session id finds every transcript.
  fs::directory_iterator it(root, ec);
  // An error opening or advancing the directory ends the scan with no result; the first folder, in
  // directory order, holding the file wins.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Entries that are not directories, or whose type cannot be read, are skipped.
    if (!it->is_directory(type_ec)) continue;
    fs::path candidate = it->path() / platform::path_from_utf8(name);
    if (fs::is_regular_file(candidate, type_ec)) return candidate;
  }
  return std::nullopt;
}

std::string compose_summariser_prompt(std::string_view self_id, std::string_view context_blocks,
                                      std::string_view excerpt_name, std::string_view excerpt) {
  // Arguments are positional: {0} the Self id, {1} the separator line, {2} the excerpt's file
  // name, {3} the context blocks, {4} the rendered excerpt.
  return fmt::format(
      "You are the echo commune of the live agent \"{0}\". Write a brief for its Psyche, the "
      "agent's long-term memory keeper, about what the Self did, decided, learned and left open "
      "in the transcript lines below. The Self's stored context follows first, so that you "
      "report only what is new.\n\n"
      "Answer with the brief only: plain text, at most about 200 words, facts before opinions, "
      "no preamble. When the lines cover clearly separate topics you may give several briefs; "
      "put a line holding only {1} between two of them. The transcript lines in full are in "
      "the file {2} of the current directory; read it only if a line below is unclear.\n\n"
      "{3}\n\nTRANSCRIPT (newest last):\n{4}",
      self_id, kBriefSeparator, excerpt_name, context_blocks, excerpt);
}

std::optional<std::string> summariser_reply(std::string_view output) {
  auto parsed = base::parse_json(output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  // An answer flagged as an error gives none even when it also holds a result.
  if (auto error = parsed->find("is_error"); error != parsed->end() && error->is_boolean() &&
                                             error->get<bool>()) {
    return std::nullopt;
  }
  auto result = parsed->find("result");
  if (result == parsed->end() || !result->is_string()) return std::nullopt;
  return result->get<std::string>();
}

// Example: "x\n===BRIEF===\n" gives the lines "x", the separator and "", so the briefs are "x" and
// "".
std::vector<std::string> split_briefs(std::string_view reply) {
  std::vector<std::string> briefs;
  std::string current;
  std::size_t start = 0;
  auto flush = [&] {
    briefs.emplace_back(base::trim_white_space(current));
    current.clear();
  };
  // The `<=` lets a trailing empty line pass once, so a reply ending in a line feed still reaches
  // the final flush with its last piece.
  while (start <= reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(start, end - start);
    // Separator lines are recognised after trimming, so spaces around the separator still split.
    if (base::trim_white_space(line) == kBriefSeparator) {
      flush();
    } else {
      current.append(line);
      // A line feed is added only when one followed in the reply, so a piece never gains one the
      // reply did not have.
      if (end < reply.size()) current.push_back('\n');
    }
    start = end + 1;
  }
  // The last piece is always added, so even an empty reply gives one (empty) brief.
  flush();
  return briefs;
}

int run_echo_commune(const EchoCommuneRequest& request) {
  // Both ids are checked before either is used in a file name or a delivery.
  for (std::string_view id : {std::string_view(request.self_id),
                              std::string_view(request.psyche_id)}) {
    if (auto valid = base::validate_id(id); !valid) {
      say(fmt::format("invalid id: {}", id));
      return 1;
    }
  }
  if (!base::is_session_id(request.session_uuid)) {
    say("invalid session id; nothing done");
    return 1;
  }
  // One run per Self at a time: a cadence, a forced and an orphan run would otherwise read
  // the same cursor and summarise the same lines twice.
  const fs::path lock_file = home::status_dir() / platform::path_from_utf8(fmt::format(
                                                      ".echo-commune-{}.lock", request.self_id));
  // The lock is taken on a file named after the Self, with the summariser limit as its time
  // argument; without the lock the run does nothing.
  auto lock = platform::lock_path(lock_file, platform::LockTarget::File,
                                  summariser_limit());
  if (!lock) {
    say(fmt::format("another echo commune of {} is still running; nothing done", request.self_id));
    return 1;
  }

  std::optional<fs::path> project_dir;
  // Any failure to read the perch record leaves the project folder unset, so the transcript search
  // scans every folder.
  if (auto info_path = home::info_file(request.self_id)) {
    if (auto info = base::read_info_file(*info_path); info && info->cwd) project_dir = *info->cwd;
  }
  auto transcript = find_transcript(request.session_uuid, project_dir);
  if (!transcript) {
    say(fmt::format("no transcript of session {}; cursor left as it is", request.session_uuid));
    return 1;
  }
  // A run that was killed left its excerpt behind; nobody else would ever remove it.
  (void)home::remove_leftover_echo_inputs();
  auto excerpt_file = home::EchoInputFile::reserve();
  if (!excerpt_file) {
    say("cannot create the excerpt file; cursor left as it is");
    return 1;
  }
  // The cursor is read only while the lock is held, so no other run of this Self reads the same
  // value.
  const std::int64_t cursor = read_cursor(request.self_id);
  const auto result = extract_excerpt(*transcript, excerpt_file->path(), cursor, kExcerptCap,
                                      platform::unix_now());
  // An I/O failure reports its error text; any other non-Ok kind reports the transcript's path.
  const ExcerptSource source = ExcerptSource::from(result);
  if (source.kind() != ExcerptSource::Kind::Ok) {
    say(fmt::format("excerpt {}: {}; cursor left as it is", source.tag(),
                    source.kind() == ExcerptSource::Kind::IoErr ? source.error()
                                                                : platform::utf8_of(*transcript)));
    return 1;
  }
  // No new lines is a success: exit 0, the cursor unchanged, no summariser started.
  if (result->lines == 0) {
    say(fmt::format("nothing new in {} since {}", platform::utf8_of(*transcript), cursor));
    return 0;
  }

  auto excerpt = base::read_file(excerpt_file->path());
  if (!excerpt) {
    say(fmt::format("cannot read the excerpt back: {}", excerpt.error().message()));
    return 1;
  }
  const fs::path psyche_dir = home::psyche_dir();
  // The summariser runs in the Psyche folder and may read there and in the transcript's folder;
  // the prompt names the excerpt only by its file name.
  platform::ChildSpec spec = build_haiku_cmd(psyche_dir, psyche_dir, transcript->parent_path());
  // The prompt carries the rendered lines, not the raw JSON, which the child can still read from
  // the excerpt file.
  spec.stdin_data = compose_summariser_prompt(
      request.self_id, build_current_context_blocks(request.self_id),
      platform::utf8_of(excerpt_file->path().filename()), render_excerpt(*excerpt));
  // The same limit the lock was taken with, in milliseconds as the child spec needs.
  spec.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(summariser_limit());
  auto run = platform::run_captured(spec);
  if (!run) {
    say(fmt::format("summariser did not start: {}", run.error().message));
    return 1;
  }
  if (run->timed_out) {
    say(fmt::format("summariser stopped after {} s; cursor left as it is",
                    summariser_limit().count()));
    return 1;
  }
  if (run->out_capped) {
    say("summariser printed more than any reply holds; cursor left as it is");
    return 1;
  }
  // The output is parsed only after a successful exit; a failed exit or an unusable answer both
  // end here.
  auto reply = run->success() ? summariser_reply(run->out) : std::nullopt;
  if (!reply) {
    say(fmt::format("summariser failed (exit {}); cursor left as it is", run->exit_code));
    return 1;
  }

  int delivered = 0;
  // One stamp and, below, one timestamp are shared by all briefs of this run.
  const store::Stamp stamp = resolve_self_project_stamp(request.self_id);
  dispatch_commune_markers(
      request.self_id, request.psyche_id, split_briefs(*reply), base::now_local_offset(), stamp,
      request.forward_to_self,
      [&](std::string_view target, std::string_view body) {
        // Only Psyche deliveries are counted; the result of a Self delivery is ignored.
        if (transport::deliver_body_anonymous(target, body)) ++delivered;
      },
      [](std::string_view target, std::string_view from, std::string_view body) {
        (void)transport::deliver_body(target, from, body);
      });
  // Briefs sent only to the Self do not count, so the lines are offered again next run.
  if (delivered == 0) {
    say("no brief reached the Psyche; cursor left as it is");
    return 1;
  }
  // Only now are the excerpt's lines summarised and delivered; lines written since stay
  // after the cursor.
  advance_cursor(request.self_id, *result->newest);
  // Reports the counts of the excerpt that the cursor has just passed.
  say(fmt::format("{} brief(s) delivered to {} ({} lines, {} bytes of transcript)", delivered,
                  request.psyche_id, result->lines, result->bytes));
  return 0;
}

}  // namespace yav::commune
