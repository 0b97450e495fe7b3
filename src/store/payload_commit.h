// Payload commits: the files a writer put into a worktree, recorded as one commit whose
// message carries provenance trailers.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "store/stamp.h"
#include "store/tracked_error.h"

namespace yav::store {

/// Stages `files` (paths relative to the worktree, one `git add` each, in order) and
/// commits them with `subject` and the trailers of the current directory's stamp, under the
/// worktree's lock (taken again without waiting when the caller holds it already). Each git
/// call gets `timeout`. Nothing to commit is a GitFailed; a lock that stays busy past its
/// wait is an Io error. The `commit_*_payload` forms below sync after the commit; a caller
/// holding the worktree's lock has that sync run once it released the lock.
tl::expected<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files,
                                                    std::string_view subject, TrailerScope scope,
                                                    std::chrono::milliseconds timeout);

/// The same with the trailers of `provenance`, for a caller that took the stamp before it
/// locked the worktree (taking it asks git, which need not happen under the lock).
tl::expected<void, TrackedError> commit_in_worktree(const std::filesystem::path& worktree,
                                                    const std::vector<std::string>& files,
                                                    std::string_view subject, TrailerScope scope,
                                                    std::chrono::milliseconds timeout,
                                                    const Stamp& provenance);

/// Ensures the agent's worktree and commits there with agent trailers; never syncs.
tl::expected<void, TrackedError> commit_agent_payload_with_timeout(
    std::string_view agent_id, const std::vector<std::string>& files, std::string_view subject,
    std::chrono::milliseconds timeout);

/// `commit_agent_payload_with_timeout` with the write limit (2 s), then remote sync of
/// `a-<id>`.
tl::expected<void, TrackedError> commit_agent_payload(std::string_view agent_id,
                                                      const std::vector<std::string>& files,
                                                      std::string_view subject);

/// Ensures the project's worktree, commits with project trailers (the write limit per call), then
/// remote sync of `p-<project>`.
tl::expected<void, TrackedError> commit_project_payload(std::string_view project,
                                                        const std::vector<std::string>& files,
                                                        std::string_view subject);

/// The first line of `text`, trimmed, cut to 50 characters plus "…".
std::string cap_short_50(std::string_view text);

/// "{kind}: {agent_id} {source} — {cap_short_50(body)}", or without the dash part when the
/// capped body is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view agent_id,
                                   std::string_view source, std::string_view body);

}  // namespace yav::store
