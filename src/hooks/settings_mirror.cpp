#include "hooks/settings_mirror.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_write.h"
#include "base/json.h"
#include "base/print.h"
#include "base/utf8.h"
#include "hooks/env_file.h"
#include "platform/file_io.h"
#include "platform/file_write.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace yav::hooks {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Writes `text` beside `file` with `mode` and renames it over `file`, unless `file` no
// longer holds `expected`. The error text, or empty.
std::string replace_if_unchanged(const fs::path& file, const std::string& expected,
                                 const std::string& text, unsigned mode) {
  fs::path tmp = file;
  tmp += platform::path_from_utf8(fmt::format(".yav.{}.tmp", platform::current_pid()));
  // Created afresh: a link planted under the temporary name is never written through.
  auto created = platform::create_fresh_file(tmp, mode);
  if (!created) return created.error().message();
  std::string error;
  if (auto written = platform::write_exactly(created->get(), text); !written) {
    error = written.error().message();
  }
  // The umask must not narrow or widen what the user chose.
  platform::set_file_mode(created->get(), mode);
  if (auto synced = platform::sync_file(created->get()); error.empty() && !synced) {
    error = synced.error().message();
  }
  if (auto closed = platform::close_file(std::move(*created)); error.empty() && !closed) {
    error = closed.error().message();
  }
  if (error.empty()) {
    auto now = base::read_file(file);
    if (!now || *now != expected) error = "the file changed while it was being updated";
  }
  if (error.empty()) {
    if (auto replaced = platform::replace_file(tmp, file); !replaced) {
      error = replaced.error().message();
    }
  }
  if (!error.empty()) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
  }
  return error;
}

// One member of a JSON object as it stands in the text: the decoded key, and where its key
// starts and its value starts and ends.
struct JsonMember {
  std::string key;
  std::size_t key_begin = 0;
  std::size_t key_end = 0;
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

// A JSON object as it stands in the text: its braces and members.
struct JsonObject {
  std::size_t open = 0;
  std::size_t close = 0;
  std::vector<JsonMember> members;
};

// Walks JSON text that parses, keeping positions: the settings are edited as text, so every
// byte that is not ours (number texts, repeated keys, layout) stays as written.
struct Scanner {
  std::string_view t;
  std::size_t i = 0;

  bool more() const { return i < t.size(); }
  void ws() {
    while (more() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  }
  bool string() {
    if (!more() || t[i] != '"') return false;
    for (++i; more(); ++i) {
      if (t[i] == '\\') {
        ++i;
      } else if (t[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  }
  bool value() {
    if (!more()) return false;
    if (t[i] == '"') return string();
    if (t[i] == '{' || t[i] == '[') {
      int depth = 0;
      while (more()) {
        const char c = t[i];
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        ++i;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const std::size_t start = i;
    while (more() && std::string_view(",}] \t\n\r").find(t[i]) == std::string_view::npos) ++i;
    return i > start;
  }
  bool object(JsonObject& out) {
    if (!more() || t[i] != '{') return false;
    out.open = i++;
    ws();
    if (more() && t[i] == '}') {
      out.close = i++;
      return true;
    }
    for (;;) {
      JsonMember m;
      m.key_begin = i;
      if (!string()) return false;
      m.key_end = i;
      auto key = base::parse_json(t.substr(m.key_begin, m.key_end - m.key_begin));
      if (!key || !key->is_string()) return false;
      m.key = key->get<std::string>();
      ws();
      if (!more() || t[i] != ':') return false;
      ++i;
      ws();
      m.value_begin = i;
      if (!value()) return false;
      m.value_end = i;
      out.members.push_back(std::move(m));
      ws();
      if (!more()) return false;
      if (t[i] == '}') {
        out.close = i++;
        return true;
      }
      if (t[i] != ',') return false;
      ++i;
      ws();
    }
  }
};

// The blanks that start the line holding `pos`.
std::string line_indent(std::string_view t, std::size_t pos) {
  const std::size_t nl = t.rfind('\n', pos);
  std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t end = start;
  while (end < t.size() && (t[end] == ' ' || t[end] == '\t')) ++end;
  return std::string(t.substr(start, end - start));
}

// One step of indentation in a laid-out file: how much deeper the root's first member sits
// than the root's brace; two blanks when that tells nothing.
std::string indent_unit(std::string_view t, const JsonObject& root) {
  if (!root.members.empty()) {
    const std::string outer = line_indent(t, root.open);
    const std::string inner = line_indent(t, root.members.front().key_begin);
    if (inner.size() > outer.size() && inner.starts_with(outer)) return inner.substr(outer.size());
  }
  return "  ";
}

// A new object of `members` (key text, value text) for a value at nesting `depth` of the
// root, laid out as the file is.
std::string render_object(const std::vector<std::pair<std::string, std::string>>& members,
                          std::string_view, const JsonObject&, bool pretty, const std::string& unit,
                          int depth) {
  std::string base_indent;
  for (int d = 0; d < depth; ++d) base_indent += unit;
  std::string out = "{";
  for (std::size_t k = 0; k < members.size(); ++k) {
    if (k > 0) out += ",";
    if (pretty) out += "\n" + base_indent + unit;
    out += members[k].first + (pretty ? ": " : ":") + members[k].second;
  }
  if (pretty) out += "\n" + base_indent;
  return out + "}";
}

// Adds `members` at the end of `object` (at nesting `depth`) in `out`, a copy of `t` in which
// nothing before the object's end has moved yet: after its last member, with the blanks and
// colon that member has, or as the content of an empty object.
void insert_members(std::string& out, std::string_view t, const JsonObject& object,
                    const std::vector<std::pair<std::string, std::string>>& members, bool pretty,
                    const std::string& unit, int depth) {
  if (object.members.empty()) {
    out.replace(object.open, object.close + 1 - object.open,
                render_object(members, t, object, pretty, unit, depth));
    return;
  }
  const JsonMember& last = object.members.back();
  // The blanks before the last key: after the comma before it, or after the brace.
  std::size_t lead_begin = last.key_begin;
  while (lead_begin > object.open + 1 &&
         std::string_view(" \t\n\r").find(t[lead_begin - 1]) != std::string_view::npos) {
    --lead_begin;
  }
  const std::string_view lead = t.substr(lead_begin, last.key_begin - lead_begin);
  const std::string_view colon = t.substr(last.key_end, last.value_begin - last.key_end);
  std::string added;
  for (const auto& [key, value] : members) {
    added += ",";
    added += lead;
    added += key;
    added += colon;
    added += value;
  }
  out.insert(last.value_end, added);
}

}  // namespace

tl::expected<std::optional<std::string>, std::string> edit_settings_text(
    std::string_view text, std::string_view expected_yav, std::string_view expected_live) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return tl::unexpected(std::string("malformed JSON"));
  Scanner scan{text};
  if (text.starts_with("\xEF\xBB\xBF")) scan.i = 3;
  scan.ws();
  JsonObject root;
  if (!scan.object(root)) return tl::unexpected(std::string("malformed JSON"));
  const bool pretty =
      text.substr(root.open, root.close - root.open).find('\n') != std::string_view::npos;
  const std::string unit = pretty ? indent_unit(text, root) : "";

  const Json yav_value = std::string(expected_yav);
  const Json live_value = std::string(expected_live);
  const std::string yav_text = base::dump_compact(yav_value);
  const std::string live_text = base::dump_compact(live_value);

  std::vector<const JsonMember*> envs;
  for (const auto& m : root.members) {
    if (m.key == "env") envs.push_back(&m);
  }
  if (envs.size() > 1) return tl::unexpected(std::string("\"env\" is repeated"));
  std::string out(text);
  if (envs.empty()) {
    const std::string env = render_object({{"\"YAV\"", yav_text}, {"\"LIVE\"", live_text}}, text,
                                          root, pretty, unit, 1);
    insert_members(out, text, root, {{"\"env\"", env}}, pretty, unit, 0);
    return out;
  }
  const JsonMember& env_member = *envs.front();
  if (text[env_member.value_begin] != '{') {
    // No setting Claude Code can use: the value becomes an object of our two entries, in
    // place, and every other member stays as written.
    out.replace(env_member.value_begin, env_member.value_end - env_member.value_begin,
                render_object({{"\"YAV\"", yav_text}, {"\"LIVE\"", live_text}}, text, root, pretty,
                              unit, 1));
    return out;
  }
  Scanner inner{text, env_member.value_begin};
  JsonObject env;
  if (!inner.object(env)) return tl::unexpected(std::string("malformed JSON"));
  const JsonMember* yav = nullptr;
  const JsonMember* live = nullptr;
  for (const auto& m : env.members) {
    const JsonMember** slot = m.key == "YAV" ? &yav : m.key == "LIVE" ? &live : nullptr;
    if (!slot) continue;
    if (*slot) return tl::unexpected(fmt::format("\"{}\" is repeated in \"env\"", m.key));
    *slot = &m;
  }
  auto holds = [&](const JsonMember* m, const Json& want) {
    if (!m) return false;
    auto value = base::parse_json(text.substr(m->value_begin, m->value_end - m->value_begin));
    return value && *value == want;
  };
  const bool yav_ok = holds(yav, yav_value);
  const bool live_ok = holds(live, live_value);
  if (yav_ok && live_ok) return std::optional<std::string>();
  // Edits from the back of the text to the front, so that earlier offsets stay valid.
  std::vector<std::pair<std::string, std::string>> added;
  if (!yav) added.push_back({"\"YAV\"", yav_text});
  if (!live) added.push_back({"\"LIVE\"", live_text});
  if (!added.empty()) insert_members(out, text, env, added, pretty, unit, 1);
  std::vector<std::pair<const JsonMember*, const std::string*>> replaced;
  if (yav && !yav_ok) replaced.push_back({yav, &yav_text});
  if (live && !live_ok) replaced.push_back({live, &live_text});
  std::sort(replaced.begin(), replaced.end(), [](const auto& a, const auto& b) {
    return a.first->value_begin > b.first->value_begin;
  });
  for (const auto& [m, value] : replaced) {
    out.replace(m->value_begin, m->value_end - m->value_begin, *value);
  }
  return out;
}

std::optional<fs::path> claude_settings_path() {
  if (auto dir = platform::get_env_nonempty("CLAUDE_CONFIG_DIR")) {
    return platform::path_from_utf8(*dir) / "settings.json";
  }
  std::optional<std::string> home = platform::get_env("USERPROFILE");
  if (!home) home = platform::get_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return platform::path_from_utf8(*home) / ".claude" / "settings.json";
}

void sync_settings_json() {
  auto env_file = platform::get_env_nonempty("CLAUDE_ENV_FILE");
  if (!env_file) return;
  auto env_text = base::read_file(platform::path_from_utf8(*env_file));
  if (!env_text || !base::is_valid_utf8(*env_text)) return;
  auto yav = parse_yav_from_env_file(*env_text);
  if (!yav) return;
  const std::string live = *yav + " live";

  auto path = claude_settings_path();
  if (!path) {
    base::print(stderr, "[yav] settings.json sync: no home dir\n");
    return;
  }
  // A settings file that is a link (settings kept with the user's other dotfiles) stays a
  // link: the file it leads to is the one replaced.
  std::error_code link_error;
  if (fs::path target = fs::canonical(*path, link_error); !link_error) path = target;
  auto text = base::read_file(*path);
  auto status = platform::status_of(*path, platform::Links::Follow);
  if (!text || !status || status->kind != platform::FileKind::Regular) {
    base::print(stderr, "[yav] settings.json sync: file missing, skipping\n");
    return;
  }
  auto edited = edit_settings_text(*text, *yav, live);
  if (!edited) {
    if (edited.error() == "malformed JSON") {
      base::print(stderr, "[yav] settings.json sync: malformed JSON, skipping\n");
    } else {
      base::print(stderr, "[yav] settings.json sync: left as it is: {}\n", edited.error());
    }
    return;
  }
  if (!*edited) return;
  if (auto why = replace_if_unchanged(*path, *text, **edited, status->permissions); !why.empty()) {
    base::print(stderr, "[yav] settings.json sync: write failed: {}\n", why);
    return;
  }
  base::print(stderr, "[yav] synced settings.json env: YAV={} LIVE={}\n", *yav, live);
}

}  // namespace yav::hooks
