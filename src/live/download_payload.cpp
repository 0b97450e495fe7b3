#include "live/download_payload.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/perch_id.h"
#include "base/print.h"
#include "home/layout.h"
#include "home/marker_strip.h"
#include "home/project_name.h"
#include "home/text_file.h"
#include "live/drift_suppression.h"
#include "live/front_block.h"
#include "live/pending_sections.h"
#include "platform/utf8_path.h"
#include "store/git_runner.h"
#include "store/worktree.h"

namespace yav::live {
namespace fs = std::filesystem;

const std::string_view kDriftDirective =
    "<!-- ATTENTION SELF: this project has advanced since your last commune/signoff.\n"
    "Compare <psyche-stamp/> against <current/> above.\n"
    "Fire AskUserQuestion with:\n"
    "  header: \"Project drift\"\n"
    "  question: \"This project has advanced since my involvement. Should I catch up?\"\n"
    "  multiSelect: true\n"
    "  options:\n"
    "    - \"Observe new commits\"\n"
    "    - \"Skip for now\"\n"
    "    - \"Don't ask again\"\n"
    "NOTE: \"Peek at peer contexts\" option is NOT YET AVAILABLE in v1.8 Phase 23 and MUST NOT "
    "be offered.\n"
    "-->\n";

bool has_drifted(const store::Stamp& stored, const store::Stamp& current) {
  return stored.project == current.project &&
         (stored.branch != current.branch || stored.head_sha != current.head_sha ||
          stored.machine != current.machine);
}

namespace {

// A file that is not there is nothing stored; any other failure to read it is a stored file
// that could not be read.
bool is_missing(const base::IoError& error) {
  return error.code == std::errc::no_such_file_or_directory;
}

}  // namespace

Download download(std::string_view self_id) {
  Download result;
  if (!base::validate_id(self_id)) return result;
  // Made or mended first: a worktree that a recovery or a salvage brings back from its branch
  // is read in this very download, not in the next one.
  auto ensured = store::ensure_agent_worktree(self_id);
  auto worktree = home::agent_worktree_path(self_id);
  const auto store_failed = [&](std::string_view what, std::string_view why) {
    result.unreadable.push_back(
        fmt::format("STORE_FAILED:{} ({} not readable \u2014 {})", self_id, what, why));
  };
  if (!worktree) {
    if (!ensured && store::worktree_has_traces(store::WorktreeScope::Agent, self_id)) {
      store_failed("stored context",
                   "the history store could not be set up: " + ensured.error().display());
    }
    return result;
  }
  const fs::path context = *worktree / "live_context.md";
  std::error_code ec;

  // What is stored comes first: without any of it there is no payload, and the stamps (which
  // ask git) are never taken.
  std::optional<std::string> agent_failure;
  const auto note = [&](const base::IoError& error) {
    if (!is_missing(error) && !agent_failure) agent_failure = error.message();
  };
  std::optional<std::string> memformat;
  if (auto text = home::read_utf8_file(*worktree / "memformat.xml", platform::Links::Refuse)) {
    memformat = std::move(*text);
  } else {
    note(text.error());
  }
  std::optional<store::Stamp> stored;
  if (fs::exists(context, ec)) stored = parse_yaml_frontmatter(context);
  std::optional<std::string> body;
  if (auto text = home::read_context_body_stripped(context)) {
    body = std::move(*text);
  } else {
    note(text.error());
  }
  // A store that could not be set up while it holds something of the agent may keep the
  // context where it is not read (aside, or on the branch alone); a whole worktree holds all
  // that is stored, git or no git.
  if (!ensured && !body && !store::worktree_is_ready(store::WorktreeScope::Agent, self_id) &&
      store::worktree_has_traces(store::WorktreeScope::Agent, self_id))
    agent_failure = "the history store could not be set up: " + ensured.error().display();
  if (agent_failure) store_failed("stored context", *agent_failure);

  std::string project_section;
  auto names = home::derive_current_repo_names();
  if (!names.empty()) {
    if (auto project = home::project_worktree_path(names.front())) {
      fs::path file = *project / platform::path_from_utf8(fmt::format("{}.md", self_id));
      if (auto text = home::read_context_body_stripped(file)) {
        project_section =
            fmt::format("<project-context-resolved name=\"{}\"/>\n{}", names.front(), *text);
      } else if (!is_missing(text.error())) {
        store_failed(fmt::format("project context of {}", names.front()), text.error().message());
      }
    }
  }
  // The worktree was made above; when that failed, trying again here would only wait again.
  const AgentWorktree made = AgentWorktree::AlreadyEnsured;
  std::error_code cwd_error;
  const fs::path cwd = fs::current_path(cwd_error);
  std::string pending_only;
  if (!memformat && !body && project_section.empty()) {
    // Only a pending drop file can make a payload now; without one the stamps (which ask git)
    // are never taken.
    if (cwd_error || !append_pending_sections(pending_only, cwd, self_id, made)) return result;
  }

  std::string payload;
  if (memformat) payload += fmt::format("<memformat>\n{}</memformat>\n\n", *memformat);
  if (stored) payload += fmt::format("<psyche-stamp{}/>\n", store::event_attrs(*stored));

  store::Stamp current = store::stamp();
  // A count that git could not give reads as 0; one cut off at its limit is unknown, which
  // the reader is told rather than left to take for "up to date".
  auto known = [](const store::GitCount& answer, std::string_view what) -> std::uint64_t {
    if (answer.timed_out) {
      base::print(stderr, "WARNING: git timed out counting {} (>500ms); shown as 0\n", what);
    }
    return answer.count.value_or(0);
  };
  std::uint64_t since = 0;
  if (stored && stored->head_sha) {
    since = known(store::commits_since(*stored->head_sha), "commits since the stored stamp");
  }
  std::uint64_t unpulled = known(store::commits_unpulled(), "unpulled commits");
  payload += fmt::format("<current{} commits_since=\"{}\" commits_unpulled=\"{}\"/>\n",
                         store::event_attrs(current), since, unpulled);

  if (stored && has_drifted(*stored, current) && !is_suppressed(self_id, current.project)) {
    payload += kDriftDirective;
  }
  if (body) payload += strip_frontmatter(*body);
  payload += project_section;
  if (!pending_only.empty()) {
    payload += pending_only;  // the current block ends with a line feed
  } else if (!cwd_error) {
    (void)append_pending_sections(payload, cwd, self_id, made);
  }
  result.payload = std::move(payload);
  return result;
}

std::optional<std::string> download_payload(std::string_view self_id) {
  return download(self_id).payload;
}

std::optional<std::string> download_payload_for_injection(std::string_view self_id) {
  auto got = download(self_id);
  // What could not be read is said first, so that a session does not take what follows for
  // all it remembers.
  std::string text;
  for (const auto& line : got.unreadable) text += line + "\n";
  if (got.payload) text += strip_pulse_log(*got.payload);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace yav::live
