/*
 * Reads the stamp that a stored context keeps in its front block, and cuts stored text down for a
 * payload. parse_yaml_frontmatter_text accepts only lines of the form "key: value" with
 * lowercase-and-underscore keys and keeps five known keys, of which machine and project must both
 * be there. strip_frontmatter drops the block, and strip_pulse_log drops everything from the Pulse
 * Log heading on.
 */
#include "live/front_block.h"

#include <vector>

#include "base/utf8.h"
#include "home/marker_strip.h"
#include "home/text_file.h"

namespace yav::live {
namespace {

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

bool is_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

// A double-quoted value loses its quotes; inside, "\\" and "\"" stand for '\' and '"'.
std::string unquote(std::string_view value) {
  // Only "\\" and "\"" are escapes: "a\"b" in quotes gives a"b, while a backslash before anything
  // else is kept as it stands.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string_view inner = value.substr(1, value.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size() && (inner[i + 1] == '\\' || inner[i + 1] == '"')) {
      out.push_back(inner[++i]);
    } else {
      out.push_back(inner[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<store::Stamp> parse_yaml_frontmatter_text(std::string_view text) {
  auto end = home::front_matter_end(text);
  if (!end) return std::nullopt;
  std::string_view block = text.substr(4, *end - 5 - 4);
  std::optional<std::string> machine, project;
  store::Stamp stamp;
  std::size_t start = 0;
  while (true) {
    std::size_t eol = block.find('\n', start);
    // A last line without a line feed runs to the end of the block.
    std::string_view line = block.substr(start, eol == std::string_view::npos ? eol : eol - start);
    if (!line.empty()) {
      std::size_t colon = line.find(": ");
      // One line without ": " or with a key such as "Machine" rejects the whole block.
      if (colon == std::string_view::npos || !is_key(line.substr(0, colon))) return std::nullopt;
      std::string_view key = line.substr(0, colon);
      // Keys other than the five are parsed and then dropped; a repeated key keeps its last value.
      std::string value = unquote(line.substr(colon + 2));
      if (key == "machine") {
        machine = std::move(value);
      } else if (key == "project") {
        project = std::move(value);
      } else if (key == "branch") {
        stamp.branch = std::move(value);
      } else if (key == "head_sha") {
        stamp.head_sha = std::move(value);
      } else if (key == "head_subject") {
        stamp.head_subject = std::move(value);
      }
    }
    if (eol == std::string_view::npos) break;
    start = eol + 1;
  }
  // Branch, head commit and subject are optional, but without both machine and project there is no
  // stamp.
  if (!machine || !project) return std::nullopt;
  stamp.machine = std::move(*machine);
  stamp.project = std::move(*project);
  return stamp;
}

std::optional<store::Stamp> parse_yaml_frontmatter(const std::filesystem::path& path) {
  auto text = home::read_utf8_file(path, platform::Links::Refuse);
  // An unreadable file, or one reached through a link, gives no stamp.
  if (!text) return std::nullopt;
  return parse_yaml_frontmatter_text(*text);
}

std::string_view strip_frontmatter(std::string_view text) {
  auto end = home::front_matter_end(text);
  // Text without a front block comes back unchanged.
  return end ? text.substr(*end) : text;
}

std::string strip_pulse_log(std::string_view text) {
  std::size_t line = 0;
  while (line < text.size()) {
    // The heading counts only at a line start: "notes\n\n## Pulse Log (gen 3)\n…" gives "notes\n",
    // with trailing white space trimmed and one line feed added.
    if (text.substr(line).starts_with(kPulseLogHeading)) {
      std::string out(base::trim_end_white_space(text.substr(0, line)));
      out.push_back('\n');
      return out;
    }
    std::size_t eol = text.find('\n', line);
    if (eol == std::string_view::npos) break;
    line = eol + 1;
  }
  // Text without the heading comes back whole.
  return std::string(text);
}

}  // namespace yav::live
