/*
 * Maps the `live` commands onto the download, amendment and drift-suppression routines and turns
 * what they return into text and an exit status. Each handler writes its answer to standard output
 * on success and to standard error otherwise, through emit, then returns 0 or 1.
 */
#include "live/commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/agent_ids.h"
#include "base/perch_id.h"
#include "live/amend_signoff.h"
#include "live/download_payload.h"
#include "live/drift_suppression.h"
#include "live/project_claude.h"
#include "platform/console_text.h"

namespace yav::live {
namespace fs = std::filesystem;
namespace {

// Write and flush results are dropped; flushing after every write puts each line out before the
// handler goes on.
void emit(std::FILE* stream, std::string_view text) {
  (void)platform::write_text(stream, text);
  (void)platform::flush_text(stream);
}

}  // namespace

int run_psyche_download(const std::optional<std::string>& self_id) {
  std::string id;
  // An id given on the command line wins; otherwise it is the last_used entry of the agent-ids
  // file found from the current directory, and a failed directory lookup or missing file leaves it
  // empty.
  if (self_id) {
    id = *self_id;
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) {
      if (auto file = own_agent_ids_file(cwd)) id = base::read_from(*file).last_used;
    }
    if (id.empty()) {
      emit(stderr,
           "error: no SELF_ID given and no agent recorded in .claude/LIVE_AGENT_IDS.json\n");
      return 1;
    }
  }
  if (!base::validate_id(id)) {
    emit(stderr, fmt::format("INVALID_ID:{}\n", id));
    return 1;
  }
  auto got = download(id);
  // What is stored but could not be read is said whatever else was found: a session must not
  // take a payload without its memory for all it remembers, nor an empty one for a new agent.
  for (const auto& line : got.unreadable) emit(stderr, line + "\n");
  if (got.payload) emit(stdout, *got.payload);
  // Unreadable slices make the status 1 even when a payload was printed above them.
  if (!got.unreadable.empty()) return 1;
  // NO-CONTEXT is reached only with nothing unreadable and no payload, and still returns 0.
  if (!got.payload) emit(stderr, fmt::format("{}{} (no stored context)\n", kNoContextPrefix, id));
  return 0;
}

int run_amend_signoff(const std::string& self_id, const std::vector<std::string>& message) {
  // Words are joined by single blanks: {"fix", "typo"} gives "fix typo"; no words gives an empty
  // text, which amend_signoff_result refuses as an empty body.
  std::string text;
  for (const std::string& word : message) {
    if (!text.empty()) text.push_back(' ');
    text += word;
  }
  auto done = amend_signoff_result(self_id, text);
  if (!done) {
    emit(stderr, done.error() + "\n");
    return 1;
  }
  emit(stdout, fmt::format("AMENDED:{} (note appended to the stored context)\n", self_id));
  return 0;
}

int run_suppress_drift(const std::string& self_id, const std::string& project) {
  auto done = suppress_drift_result(self_id, project);
  if (!done) {
    emit(stderr, done.error() + "\n");
    return 1;
  }
  emit(stdout,
       fmt::format("SUPPRESSED:{} {} (drift directive off for this project)\n", self_id, project));
  return 0;
}

}  // namespace yav::live
