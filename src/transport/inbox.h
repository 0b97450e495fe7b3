// A perch's inbox files and its two marker files, `.has-messages` and `.idle-ready`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace yav::transport {

/// Writes one message file `<perch>/inbox/<nanos>-<pid>.msg` (through a temporary file, so a
/// drain never sees half of it) and sets `.has-messages`. The content is the wake-frame
/// payload: "__REPLY_TO__:{sender}\n{body}\n", or "{body}\n" without a sender. False when
/// the message could not be written; a failure to create the inbox is also reported on
/// standard error.
bool write_to_inbox_at(const std::filesystem::path& perch, std::string_view sender,
                       std::string_view body);

/// Takes every readable `.msg` file of `<perch>/inbox`, in file-name order, and deletes it.
/// A file that is not UTF-8 (or not a file) stays. When two drains race, each file goes to
/// the one whose delete succeeds.
std::vector<std::string> drain_inbox_at(const std::filesystem::path& perch);

/// True when the entry's file name has exactly the extension "msg".
bool is_msg_file(const std::filesystem::directory_entry& entry);

/// Creates `<perch>/.has-messages` (and the perch directory when missing); failures ignored.
void set_has_messages_at(const std::filesystem::path& perch);
/// True when `<perch>/.has-messages` exists.
bool has_messages_at(const std::filesystem::path& perch);
/// Removes `<perch>/.has-messages`; failures ignored.
void clear_has_messages_at(const std::filesystem::path& perch);

/// `<perch>/.has-deferred`: deferred rows wait in the spool for the hooks. The listener
/// clears `.has-messages` once it has taken the rows it delivers, which leaves deferred ones
/// behind; this second marker keeps them visible to the hooks, which clear it.
void set_has_deferred_at(const std::filesystem::path& perch);
bool has_deferred_at(const std::filesystem::path& perch);
void clear_has_deferred_at(const std::filesystem::path& perch);

/// Creates `<perch>/.idle-ready` in an existing perch directory; failures ignored.
void set_idle_ready_at(const std::filesystem::path& perch);
/// True when `<perch>/.idle-ready` exists.
bool is_idle_ready_at(const std::filesystem::path& perch);
/// Removes `<perch>/.idle-ready`; failures ignored.
void clear_idle_ready_at(const std::filesystem::path& perch);

/// The same markers by agent id, on the perch directory the id resolves to (Psyche and
/// worker ids nested under their parent). An id that fails the agent-id rule touches
/// nothing and reads as false.
void set_has_messages(std::string_view id);
void set_idle_ready(std::string_view id);
bool is_idle_ready(std::string_view id);
void clear_idle_ready(std::string_view id);

}  // namespace yav::transport
