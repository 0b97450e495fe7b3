/*
 * Builds the one-time primer block by placing the program version between two fixed halves of
 * markup, and gives it out only to the call that creates the record file first. take_primer_once
 * tries an exclusive create of the record under the home directory, writes the version into it,
 * then calls build_primer_body. primer_record_path gives other code the same file the exclusive
 * create uses.
 */
#include "hooks/primer.h"

#include "home/layout.h"
#include "platform/fd.h"
#include "platform/file_io.h"

namespace yav::hooks {

namespace {

// Opening tag and the start of the version element; the version text follows with no separator or
// white space.
constexpr std::string_view kHead = R"yav(<qvl-primer>
  <version>)yav";
// Closes the version element and carries the agent's instructions; it ends at the closing tag with
// no final line feed.
constexpr std::string_view kTail = R"yav(</version>
  <instructions>
The QVL plugin was just installed on this machine. This is a one-time primer prompt.

Render an AskUserQuestion to the user with EXACTLY these two options (labels verbatim, do not paraphrase):
  1. "Yes" — show the primer
  2. "Skip" — skip the primer

Question wording (verbatim): "The QVL plugin is installed! Do you want a brief primer?"

If the user picks "Yes", reply in chat with EXACTLY the content below, inside a fenced ``` code block to preserve monospace alignment. Do NOT paraphrase, do NOT add commentary before or after, do NOT renumber the steps, do NOT change the slash command names:

--- QVL Getting Started ---
1. Start a live agent: Call `/live` in any session
2. `/clear` whenever you want: Your live agent will retain the important details across sessions.
3. Capture context: if you want to make sure an agent remembers something, use `/commune`. This happens routinely in the background, too
4. Message other agents: check availability with `/list-agents`, and message with `/send`. Or simply have your live agent do it!
5. End the session. You can call `/signoff` for a clean finish, or just close out. If your PC is running, the live agent's background "psyche" will capture everything from before the session ended

If the user picks "Skip", reply with a single brief acknowledgment (one short sentence) and continue with whatever the user does next.

Either way, do NOT re-prompt the primer in this or any future session — the primer is suppressed forever after this invocation.
  </instructions>
</qvl-primer>)yav";

}  // namespace

std::string build_primer_body(std::string_view version) {
  std::string block;
  // Reserving the exact final size lets the three appends run without reallocating.
  block.reserve(kHead.size() + version.size() + kTail.size());
  block.append(kHead).append(version).append(kTail);
  return block;
}

std::filesystem::path primer_record_path() {
  return home::qvl_home() / "primer-shown";
}

std::optional<std::string> take_primer_once(std::string_view version) {
  // An exclusive create fails when the file already exists, so a later call, or a second session
  // racing the first, gets no primer.
  auto fd = platform::open_file(primer_record_path(),
                               {.write = true, .create = true, .exclusive = true});
  // Any failure to open, whether the record exists or the directory cannot be written, gives no
  // primer.
  if (!fd) return std::nullopt;
  (void)platform::write_exactly(fd->get(), std::string(version) + "\n");
  return build_primer_body(version);
}

}  // namespace yav::hooks
