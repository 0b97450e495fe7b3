/*
 * Sorts perch ids into kinds by their text alone and holds the two character rules: the agent-id
 * rule and the rule for path names under the home directory. classify tests the worker form before
 * the fixed suffixes, so "a-psyche-w2" is a Worker. inferred_parent reuses classify and
 * worker_split, so kind and parent always agree on where the parent part ends. The two error
 * structs build their text only when asked, prefer a given reason, and escape names so that a
 * message stays on one line.
 */
#include "base/perch_id.h"

#include <fmt/format.h>

namespace yav::base {
namespace {

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool all_id_chars(std::string_view s) {
  for (char c : s) {
    if (!is_id_char(c)) return false;
  }
  return true;
}

// Position of the last "-w" when the id is a worker id, npos otherwise.
std::size_t worker_split(std::string_view id) {
  std::size_t at = id.rfind("-w");
  // The "-w" must not open the id and must have at least one byte after it: "-w3" and "abc-w" are
  // not workers, and neither is "abc-wx", since every byte after it must be a digit.
  if (at == std::string_view::npos || at == 0 || at + 2 >= id.size()) return std::string_view::npos;
  for (char c : id.substr(at + 2)) {
    if (c < '0' || c > '9') return std::string_view::npos;
  }
  return at;
}

bool has_suffix(std::string_view id, std::string_view suffix) {
  // Strict: the suffix alone, "-psyche", is no Psyche id, because at least one byte must precede
  // it.
  return id.size() > suffix.size() && id.substr(id.size() - suffix.size()) == suffix;
}

// Control characters and non-ASCII bytes shown as \xNN, so a message stays one line.
std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, so a name holding a literal "\x41" cannot be read as an
    // escape; a line feed shows as "\x0a".
    if (b < 0x20 || b >= 0x7F || c == '\\') {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

PerchKind classify(std::string_view id) {
  if (worker_split(id) != std::string_view::npos) return PerchKind::Worker;
  if (has_suffix(id, "-psyche")) return PerchKind::Psyche;
  if (has_suffix(id, "-spine")) return PerchKind::Spine;
  if (has_suffix(id, "-touch")) return PerchKind::Touch;
  return PerchKind::Self_;
}

std::optional<std::string> inferred_parent(std::string_view id) {
  switch (classify(id)) {
    case PerchKind::Worker:
      return std::string(id.substr(0, worker_split(id)));
    case PerchKind::Psyche:
      // 7 is the length of "-psyche": "team-psyche" gives "team".
      return std::string(id.substr(0, id.size() - 7));
    default:
      return std::nullopt;
  }
}

std::string InvalidId::message() const {
  if (!reason.empty()) return reason;
  // The '-' message is chosen only when the id would otherwise pass (length and characters):
  // "-abc" gets it, while "-a b" or an empty id gets the general one.
  if (id.size() <= 64 && id.starts_with('-') && all_id_chars(id))
    return fmt::format("invalid agent_id '{}': must not begin with '-'", id);
  return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", id);
}

tl::expected<void, InvalidId> validate_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-' || !all_id_chars(id)) {
    return tl::unexpected(InvalidId{std::string(id)});
  }
  return {};
}

bool is_session_id(std::string_view id) {
  // Same characters as validate_id but up to 128 bytes, so longer session ids pass where an agent
  // id would not.
  return !id.empty() && id.size() <= 128 && id.front() != '-' && all_id_chars(id);
}

std::string UnsafeName::message() const {
  if (!reason.empty()) return reason;
  if (is_link) {
    return fmt::format(
        "refusing '{}' under the home directory: it is a symbolic link, not a directory",
        escaped(name));
  }
  return fmt::format(
      "refusing '{}' as a name under the home directory: only ASCII letters, digits, '-' and "
      "'_' are allowed",
      escaped(name));
}

tl::expected<void, UnsafeName> check_path_name(std::string_view name) {
  // No leading-'-' test and no length bound here; is_record_id adds the '-' test for record ids.
  if (name.empty() || !all_id_chars(name)) return tl::unexpected(UnsafeName{std::string(name)});
  return {};
}

}  // namespace yav::base
