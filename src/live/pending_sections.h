// Drop files the wrapper has not consumed yet, copied as dated sections into the agent's
// stored context and into a download payload.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace yav::live {

/// One kind of drop file: its word in the file name and its section heading.
struct PendingKind {
  std::string_view kind;
  std::string_view heading;
};

/// The kinds, in the order their sections are appended.
inline constexpr PendingKind kPendingKinds[] = {{"commune", "Pending Commune"},
                                                {"signoff", "Pending Signoff"}};

/// A drop file's content and its last-modification time.
struct DropFile {
  std::string content;
  std::chrono::system_clock::time_point modified;
};

/// The largest drop file that is read; a bigger one is left for the wrapper.
inline constexpr std::uintmax_t kMaxDropFileBytes = 16u << 20;

/// Reads `<project_dir>/.claude/<self_id>-<kind>.md` when the id passes the agent-id rule,
/// `.claude` is a real folder (not a link) and the drop file is a regular file (not a link)
/// of at most `kMaxDropFileBytes` in UTF-8. None otherwise; nothing is printed.
std::optional<DropFile> read_drop_file(const std::filesystem::path& project_dir,
                                       std::string_view self_id, std::string_view kind);

/// "\n## {heading} (written {time})\n", the content, and one more "\n" when the content does
/// not end with one; the time is local with its offset ("%Y-%m-%dT%H:%M:%S%:z").
std::string pending_section_text(std::string_view heading, const DropFile& drop);

/// For each kind whose drop file waits under `project_dir`, appends its section to the
/// agent's stored `live_context.md` (unless that already holds it) and then to `output`
/// (one "\n" first when `output` is non-empty and does not end with one). The stored file is
/// replaced whole, never left half-written, under the worktree's lock, and what was added is
/// committed before the lock goes. Makes sure the agent's worktree exists first, unless
/// `worktree` says its caller did just now.
/// True when a section was appended to `output`. A failed write prints a red warning line on
/// standard error and leaves `output` as it was for that kind. Drop files are only read.
enum class AgentWorktree { Ensure, AlreadyEnsured };
bool append_pending_sections(std::string& output, const std::filesystem::path& project_dir,
                             std::string_view self_id,
                             AgentWorktree worktree = AgentWorktree::Ensure);

}  // namespace yav::live
