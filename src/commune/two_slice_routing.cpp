/*
 * Routes the two slices of a context body into the history store: the live slice to the agent
 * worktree's `live_context.md`, the project slice to `<self_id>.md` in the project worktree. The
 * shared `route` takes a `SliceWriter`, so one ensure-worktree, lock, write, commit sequence
 * serves both the guarded and the verbatim forms, and it reports a state per slice.
 * `route_two_slice` repeats the sequence on its own path: it logs failures to standard error
 * instead of returning states, and takes the project from the current repository names.
 */
#include "commune/two_slice_routing.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/atomic_write.h"
#include "base/envelope.h"
#include "base/perch_id.h"
#include "base/utf8.h"
#include "home/project_name.h"
#include "platform/console_text.h"
#include "platform/utf8_path.h"
#include "store/payload_commit.h"
#include "store/worktree.h"
#include "store/worktree_lock.h"

namespace yav::commune {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLiveFile = "live_context.md";

// Flushed after every line so each failure shows up on standard error at once, in order with other
// output.
void log_line(const std::string& line) {
  std::string text = line + "\n";
  platform::write_text(stderr, text);
  std::fflush(stderr);
}

// How one routing writes a slice file: through the guard, or verbatim with the error text
// its form gives.
using SliceWriter = std::function<SliceWriteState(std::string_view slice, const fs::path& path,
                                                  std::string_view text)>;

// Captures the two string_views, not copies of their text. The writer must run while the caller's
// `self_id` and `source` are still alive, which holds because `route` finishes before the public
// function returns.
SliceWriter guarded(std::string_view self_id, std::string_view source) {
  return [self_id, source](std::string_view slice, const fs::path& path, std::string_view text) {
    return route_guard_write(self_id, slice, path, text, source);
  };
}

// A failure yields "write live_context.md: <reason>" for the slice named "live" and "write project
// file: <reason>" for any other slice name.
SliceWriter verbatim() {
  return [](std::string_view slice, const fs::path& path, std::string_view text) {
    auto written = base::atomic_write_string(path, text);
    if (written) return SliceWriteState::written();
    return SliceWriteState::io_error(
        fmt::format("{}: {}", slice == "live" ? "write live_context.md" : "write project file",
                    written.error().code.message()));
  };
}

RouteOutcome route(std::string_view self_id, std::string_view body, std::string_view subject_tag,
                   std::string_view short_, const SliceWriter& write) {
  base::TwoSlice slices = base::parse_two_slice(body);
  // Both slices start as SkippedNoSlice, so a slice absent from the body keeps that state and
  // touches no worktree.
  RouteOutcome outcome{SliceWriteState::skipped_no_slice(), SliceWriteState::skipped_no_slice()};

  if (slices.live) {
    auto worktree = store::ensure_agent_worktree(self_id);
    if (!worktree) {
      outcome.live = SliceWriteState::io_error(
          fmt::format("ensure_agent_worktree: {}", worktree.error().display()));
    } else if (auto lock = store::lock_worktree(*worktree); !lock) {
      outcome.live = SliceWriteState::io_error(lock.error().display());
    } else {
      outcome.live = write("live", *worktree / kLiveFile, *slices.live);
      // Commits only after Written. A guard that withholds the write (SkippedNoSlice) or an
      // IoError commits nothing. The commit's result is discarded, so a failed commit still
      // reports Written.
      if (outcome.live == SliceWriteState::written()) {
        (void)store::commit_agent_payload(
            self_id, {std::string(kLiveFile)},
            store::compose_commit_subject(subject_tag, self_id, "live_context", short_));
      }
    }
  }

  if (slices.project) {
    // An id outside the agent-id rule never names a perch, so it has no project either.
    std::optional<std::string> project;
    // When `validate_id` fails, `project` stays empty and the slice is reported as
    // SkippedNoProjectName, the same as a Self whose record names no project.
    if (base::validate_id(self_id)) project = home::resolve_self_project_name_via_info_cwd(self_id);
    if (!project) {
      outcome.project = SliceWriteState::skipped_no_project_name();
    } else if (auto worktree = store::ensure_project_worktree(*project); !worktree) {
      outcome.project = SliceWriteState::io_error(
          fmt::format("ensure_project_worktree: {}", worktree.error().display()));
    } else if (auto lock = store::lock_worktree(*worktree); !lock) {
      // Shared by every agent of the project: its writers wait for one another.
      outcome.project = SliceWriteState::io_error(lock.error().display());
    } else {
      // Reached only after `self_id` passed `validate_id`. The file is named after the raw id,
      // e.g. "a1" gives "a1.md", and is converted from UTF-8 when joined to the worktree path.
      const std::string file = fmt::format("{}.md", self_id);
      outcome.project =
          write("project", *worktree / platform::path_from_utf8(file), *slices.project);
      if (outcome.project == SliceWriteState::written()) {
        (void)store::commit_project_payload(
            *project, {file},
            store::compose_commit_subject(subject_tag, self_id, "project_context", short_));
      }
    }
  }
  return outcome;
}

}  // namespace

RouteOutcome route_two_slice_with_precedence(std::string_view self_id, std::string_view body,
                                             std::string_view subject_tag, std::string_view short_,
                                             std::string_view source) {
  // The guard path: each slice goes through `route_guard_write`, so it stamps a precedence marker
  // and may be withheld for an "llm" source.
  return route(self_id, body, subject_tag, short_, guarded(self_id, source));
}

RouteOutcome route_two_slice_outcome(std::string_view self_id, std::string_view body,
                                     std::string_view subject_tag, std::string_view short_) {
  return route(self_id, body, subject_tag, short_, verbatim());
}

tl::expected<void, std::string> route_two_slice(std::string_view self_id, std::string_view body,
                                                std::string_view subject_tag,
                                                std::string_view short_) {
  // This is the only error ever returned. Every later failure is logged and the function still
  // succeeds.
  if (self_id.empty()) return tl::unexpected(std::string("route_two_slice: empty self_id"));
  base::TwoSlice slices = base::parse_two_slice(body);

  // The live steps form one else-if chain: the first failing step logs and skips the rest of the
  // live steps. The project slice is attempted below regardless.
  if (!slices.live) {
    log_line(fmt::format(
        "route_two_slice: psyche output missing <live-context> slice for {}; preserving "
        "existing live_context.md",
        self_id));
  } else if (auto worktree = store::ensure_agent_worktree(self_id); !worktree) {
    log_line(
        fmt::format("route_two_slice: ensure_agent_worktree({}) failed: {} (skipping live slot)",
                    self_id, worktree.error().display()));
  } else if (auto lock = store::lock_worktree(*worktree); !lock) {
    log_line(fmt::format("route_two_slice: write live_context.md for {} failed: {} (continuing)",
                         self_id, lock.error().display()));
  } else if (auto written = base::atomic_write_string(*worktree / kLiveFile, *slices.live);
             !written) {
    log_line(fmt::format("route_two_slice: write live_context.md for {} failed: {} (continuing)",
                         self_id, written.error().code.message()));
  } else if (auto committed = store::commit_agent_payload(
                 self_id, {std::string(kLiveFile)},
                 store::compose_commit_subject(subject_tag, self_id, "live_context", short_));
             !committed) {
    // Labelled "payload on disk" because the atomic write already succeeded and only the commit is
    // missing.
    log_line(
        fmt::format("route_two_slice: commit_agent_payload for {} failed: {} (payload on disk)",
                    self_id, committed.error().display()));
  }

  if (!slices.project) return {};
  // Unlike `route`, the project here is the first of the current directory's repository names, not
  // the perch record's. No names, or an id that fails `validate_id`, skips the slice without a log
  // line.
  auto names = home::derive_current_repo_names();
  if (names.empty() || !base::validate_id(self_id)) return {};
  const std::string& project = names.front();
  auto worktree = store::ensure_project_worktree(project);
  if (!worktree) {
    log_line(fmt::format(
        "route_two_slice: ensure_project_worktree({}) failed: {} (skipping project slot)", project,
        worktree.error().display()));
    return {};
  }
  const std::string file = fmt::format("{}.md", self_id);
  // Held until return, so the write and the commit below both happen under the project worktree's
  // lock.
  auto lock = store::lock_worktree(*worktree);
  if (!lock) {
    log_line(fmt::format("route_two_slice: write project file {} failed: {} (continuing)",
                         platform::utf8_of(*worktree / platform::path_from_utf8(file)),
                         lock.error().display()));
    return {};
  }
  if (auto written =
          base::atomic_write_string(*worktree / platform::path_from_utf8(file), *slices.project);
      !written) {
    log_line(fmt::format("route_two_slice: write project file {} failed: {} (continuing)",
                         platform::utf8_of(*worktree / platform::path_from_utf8(file)),
                         written.error().code.message()));
    return {};
  }
  if (auto committed = store::commit_project_payload(
          project, {file},
          store::compose_commit_subject(subject_tag, self_id, "project_context", short_));
      !committed) {
    log_line(fmt::format(
        "route_two_slice: commit_project_payload for {}/{} failed: {} (payload on disk)", project,
        self_id, committed.error().display()));
  }
  return {};
}

std::string short_subject(std::string_view body, std::string_view fallback) {
  std::size_t start = 0;
  // Using `<=` lets a trailing newline produce a final empty line. An empty body yields one empty
  // line and then the fallback.
  while (start <= body.size()) {
    std::size_t eol = body.find('\n', start);
    // When no newline remains, `eol` is npos and `substr` takes the rest of the body.
    std::string_view line = body.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view trimmed = base::trim_white_space(line);
    if (!trimmed.empty()) {
      // 80 characters, not bytes: never cut inside a UTF-8 sequence.
      std::size_t chars = 0, end = 0;
      // Counts code points by skipping UTF-8 continuation bytes (top bits 10). For example, "é" as
      // bytes C3 A9 counts as one character. A line of 100 ASCII characters keeps its first 80.
      while (end < trimmed.size() && chars < 80) {
        ++end;
        while (end < trimmed.size() && (static_cast<unsigned char>(trimmed[end]) & 0xC0) == 0x80) {
          ++end;
        }
        ++chars;
      }
      return std::string(trimmed.substr(0, end));
    }
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  return std::string(fallback);
}

}  // namespace yav::commune
