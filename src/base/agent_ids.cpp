#include "base/agent_ids.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/time_text.h"
#include "base/utf8.h"
#include "platform/clock.h"
#include "platform/console_text.h"
#include "platform/file_times.h"
#include "platform/path_lock.h"
#include "platform/safe_file.h"
#include "platform/utf8_path.h"

namespace yav::base {
namespace fs = std::filesystem;

namespace {

LiveAgentIds empty_ids() {
  return LiveAgentIds{};
}

std::string modification_time_text(const fs::path& path) {
  auto times = platform::file_times(path);
  if (!times) return format_iso_utc(0);
  // Whole seconds as stat gives them: a time before 1970 counts as the epoch.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(times->modified.time_since_epoch()).count();
  return format_iso_utc(seconds < 0 ? 0 : seconds);
}

// Why an existing file cannot be rewritten from what it holds: it cannot be read, is not
// UTF-8 or not JSON. None when it is missing or readable.
std::optional<std::string> unreadable(const fs::path& path) {
  auto text = read_file(path);
  if (!text) {
    if (text.error().code == std::errc::no_such_file_or_directory) return std::nullopt;
    return text.error().code.message();
  }
  if (!is_valid_utf8(*text)) return std::string("not valid UTF-8");
  if (auto json = parse_json(*text); !json) return json.error().message;
  return std::nullopt;
}

// True when the file's folder (the project's `.claude`) is a symbolic link: that folder is
// not the project's own, and reading or writing through it would reach whatever it points
// at (another project, a folder of someone else's).
bool folder_is_link(const fs::path& path) {
  const fs::path parent = path.parent_path();
  return !parent.empty() && platform::is_symlink_quietly(parent);
}

}  // namespace

LiveAgentIds read_from(const fs::path& path) {
  std::error_code ec;
  if (folder_is_link(path) || !fs::exists(path, ec)) return empty_ids();
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return empty_ids();
  auto json = parse_json(*text);
  if (!json) {
    std::string line = fmt::format("[agent_ids] malformed JSON at {}: {} — treating as empty\n",
                                   platform::utf8_of(path), json.error().message);
    platform::write_text(stderr, line);
    return empty_ids();
  }
  LiveAgentIds ids;
  ids.version = 1;
  if (!json->is_object()) return ids;

  if (auto it = json->find("version"); it != json->end() && it->is_number_unsigned()) {
    ids.version = static_cast<std::uint32_t>(it->get<Json::number_unsigned_t>());
  }
  if (auto it = json->find("last_used"); it != json->end() && it->is_string()) {
    ids.last_used = it->get<std::string>();
  }
  auto list = json->find("ids");
  if (list == json->end() || !list->is_array()) return ids;
  const std::string backfill = modification_time_text(path);
  for (const Json& element : *list) {
    if (element.is_string()) {
      ids.ids.push_back({element.get<std::string>(), backfill});
    } else if (element.is_object()) {
      auto id = element.find("id");
      if (id == element.end() || !id->is_string() || id->get<std::string>().empty()) continue;
      auto active = element.find("last_active");
      bool has_time =
          active != element.end() && active->is_string() && !active->get<std::string>().empty();
      ids.ids.push_back({id->get<std::string>(), has_time ? active->get<std::string>() : backfill});
    }
  }
  return ids;
}

tl::expected<void, IoError> write_to(const fs::path& path, const LiveAgentIds& value) {
  fs::path parent = path.parent_path();
  if (folder_is_link(path))
    return tl::unexpected(
        IoError{parent, std::make_error_code(std::errc::too_many_symbolic_link_levels)});
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(IoError{parent, ec});
  }
  Json j = Json::object();
  j["version"] = 2;
  j["ids"] = Json::array();
  for (const auto& entry : value.ids) {
    Json e = Json::object();
    e["id"] = entry.id;
    e["last_active"] = entry.last_active;
    j["ids"].push_back(std::move(e));
  }
  j["last_used"] = value.last_used;
  return atomic_write_string(path, dump_pretty(j));
}

void bump(const fs::path& path, std::string_view id, BumpKind kind,
          std::chrono::milliseconds lock_wait) {
  fs::path parent = path.parent_path();
  if (folder_is_link(path)) {
    std::string line = fmt::format(
        "[agent_ids] {} is a symbolic link, not the project's own "
        "folder; {} not recorded\n",
        platform::utf8_of(parent), id);
    platform::write_text(stderr, line);
    return;
  }
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
  }
  // The file is replaced by rename, so it cannot carry the lock: its folder does. After the
  // bounded wait the bump goes on unlocked rather than hang behind a stopped holder.
  auto lock = platform::lock_path(parent, platform::LockTarget::Directory, lock_wait);
  // A list that cannot be read (a hand edit gone wrong) is not replaced by one holding only
  // this id: every other agent of the repository would be forgotten.
  if (auto why = unreadable(path)) {
    std::string line =
        fmt::format("[agent_ids] {} cannot be read ({}); left as it is, {} not recorded\n",
                    platform::utf8_of(path), *why, id);
    platform::write_text(stderr, line);
    return;
  }
  LiveAgentIds state = read_from(path);
  const std::string now = current_iso_utc();
  bool found = false;
  for (auto& entry : state.ids) {
    if (entry.id == id) {
      entry.last_active = now;
      found = true;
      break;
    }
  }
  if (!found) state.ids.push_back({std::string(id), now});
  if (kind == BumpKind::Start || kind == BumpKind::Revive) state.last_used = std::string(id);
  state.version = 2;
  (void)write_to(path, state);
}

std::string current_iso_utc() {
  return now_iso_utc();
}

}  // namespace yav::base
