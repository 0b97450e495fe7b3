#include "hooks/env_file.h"

#include <algorithm>
#include <cerrno>

#include <vector>

#include "base/perch_id.h"
#include "hooks/hook_input.h"
#include "platform/file_io.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::hooks {

namespace fs = std::filesystem;

namespace {

void append_lines(const std::string& text) {
  auto file = platform::get_env_nonempty("CLAUDE_ENV_FILE");
  if (!file) return;
  // O_NONBLOCK: a named pipe in its place must not hold the session start until someone
  // reads it; only a regular file is written.
  // Read as well, for its last byte; a file we may only write to is appended to unread.
  const fs::path path = platform::path_from_utf8(*file);
  platform::OpenOptions options{
      .read = true, .append = true, .create = true, .non_blocking = true};
  auto fd = platform::open_file(path, options);
  if (!fd && fd.error() == std::errc::permission_denied) {
    options.read = false;
    fd = platform::open_file(path, options);
  }
  if (!fd) return;
  auto status = platform::status_of(fd->get());
  if (!status || status->kind != platform::FileKind::Regular) return;
  // A last line without its line feed (another writer's) must not swallow ours.
  std::string out;
  char last = '\n';
  if (status->size > 0) {
    auto n = platform::read_at(fd->get(), status->size - 1, &last, 1);
    if (!n || *n != 1) last = '\n';
  }
  if (last != '\n') out += '\n';
  out += text;
  // One write, so the lines of one hook are never interleaved with another writer's.
  (void)platform::write_exactly(fd->get(), out);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::optional<std::string> shell_double_quoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> export_line(std::string_view name, std::string_view value) {
  auto quoted = shell_double_quoted(value);
  if (!quoted) return std::nullopt;
  return "export " + std::string(name) + "=" + *quoted;
}

bool is_plausible_session_id(std::string_view id) {
  // One rule for a session id wherever it is taken in, so an id that reads as an option
  // ("--help") is refused here as it is everywhere else.
  return base::is_session_id(id);
}

std::optional<std::string> exported_executable_path() {
  const fs::path exe = platform::self_executable();
  if (exe.empty() || platform::utf8_of(exe).ends_with(" (deleted)")) return std::nullopt;
  std::string text = platform::utf8_of(exe);
  // Where the system writes its paths with backslashes, the exported path has forward
  // slashes, which Git Bash and Claude Code read alike; elsewhere a backslash is an ordinary
  // character of a file name and stays.
  if constexpr (fs::path::preferred_separator != '/') {
    std::replace(text.begin(), text.end(), static_cast<char>(fs::path::preferred_separator), '/');
  }
  return text;
}

void write_env_vars(std::string_view exe) {
  auto yav = export_line("YAV", exe);
  auto live = export_line("LIVE", std::string(exe) + " live");
  if (!yav || !live) return;
  append_lines(*yav + "\n" + *live + "\n");
}

void write_env_vars() {
  if (auto exe = exported_executable_path()) write_env_vars(*exe);
}

void write_session_id(std::string_view input) {
  const HookFields fields = read_hook_fields(input, {"session_id"});
  auto sid = fields.get_nonempty("session_id");
  if (!sid || !is_plausible_session_id(*sid)) return;
  if (auto line = export_line("YAV_SESSION_ID", *sid)) append_lines(*line + "\n");
}

std::optional<std::string> parse_yav_from_env_file(std::string_view contents) {
  constexpr std::string_view kPrefix = "export YAV=\"";
  std::optional<std::string> found;
  for (std::string_view line : split_lines(contents)) {
    if (!line.starts_with(kPrefix)) continue;
    std::string value;
    bool closed = false;
    for (std::size_t i = kPrefix.size(); i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size() &&
          std::string_view("\\\"$`").find(line[i + 1]) != std::string_view::npos) {
        value += line[++i];
      } else if (c == '"') {
        closed = true;
        break;
      } else {
        value += c;
      }
    }
    if (closed) found = std::move(value);
  }
  return found;
}

}  // namespace yav::hooks
