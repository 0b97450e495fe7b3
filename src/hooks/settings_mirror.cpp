#include "hooks/settings_mirror.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "base/atomic_write.h"
#include "base/utf8.h"
#include "hooks/env_file.h"
#include "platform/safe_file.h"
#include "platform/system.h"

namespace yav::hooks {

namespace fs = std::filesystem;
using base::Json;

namespace {

// Writes `text` beside `file` with `mode` and renames it over `file`, unless `file` no
// longer holds `expected`. The error text, or empty.
std::string replace_if_unchanged(const fs::path& file, const std::string& expected,
                                 const std::string& text, mode_t mode) {
  const fs::path tmp = file.string() + fmt::format(".yav.{}.tmp", ::getpid());
  // Created afresh: a link planted under the temporary name is never written through.
  auto created = platform::create_fresh_file(tmp, mode);
  if (!created) return created.error().message();
  const int fd = created->release();
  std::string error;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);  // the umask must not narrow or widen what the user chose
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty()) {
    auto now = base::read_file(file);
    if (!now || *now != expected) error = "the file changed while it was being updated";
  }
  if (error.empty() && ::rename(tmp.c_str(), file.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) ::unlink(tmp.c_str());
  return error;
}

}  // namespace

std::optional<Json> compute_settings_update(const Json& current, std::string_view expected_yav,
                                            std::string_view expected_live) {
  if (!current.is_object()) return std::nullopt;
  auto env = current.find("env");
  if (env != current.end() && env->is_object()) {
    auto yav = env->find("YAV");
    auto live = env->find("LIVE");
    if (yav != env->end() && yav->is_string() && *yav == expected_yav && live != env->end() &&
        live->is_string() && *live == expected_live) {
      return std::nullopt;
    }
  }
  Json updated = current;
  Json& target = updated["env"];
  if (!target.is_object()) target = Json::object();
  target["YAV"] = std::string(expected_yav);
  target["LIVE"] = std::string(expected_live);
  return updated;
}

std::optional<fs::path> claude_settings_path() {
  if (auto dir = platform::get_env_nonempty("CLAUDE_CONFIG_DIR")) {
    return fs::path(*dir) / "settings.json";
  }
  std::optional<std::string> home = platform::get_env("USERPROFILE");
  if (!home) home = platform::get_env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / ".claude" / "settings.json";
}

void sync_settings_json() {
  auto env_file = platform::get_env_nonempty("CLAUDE_ENV_FILE");
  if (!env_file) return;
  auto env_text = base::read_file(*env_file);
  if (!env_text || !base::is_valid_utf8(*env_text)) return;
  auto yav = parse_yav_from_env_file(*env_text);
  if (!yav) return;
  const std::string live = *yav + " live";

  auto path = claude_settings_path();
  if (!path) {
    fmt::print(stderr, "[yav] settings.json sync: no home dir\n");
    return;
  }
  // A settings file that is a link (settings kept with the user's other dotfiles) stays a
  // link: the file it leads to is the one replaced.
  std::error_code link_error;
  if (fs::path target = fs::canonical(*path, link_error); !link_error) path = target;
  struct stat st {};
  auto text = base::read_file(*path);
  if (!text || ::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fmt::print(stderr, "[yav] settings.json sync: file missing, skipping\n");
    return;
  }
  auto root = base::parse_json(*text);
  if (!root || !root->is_object()) {
    fmt::print(stderr, "[yav] settings.json sync: malformed JSON, skipping\n");
    return;
  }
  auto updated = compute_settings_update(*root, *yav, live);
  if (!updated) return;
  if (auto why =
          replace_if_unchanged(*path, *text, base::dump_pretty(*updated), st.st_mode & 07777);
      !why.empty()) {
    fmt::print(stderr, "[yav] settings.json sync: write failed: {}\n", why);
    return;
  }
  fmt::print(stderr, "[yav] synced settings.json env: YAV={} LIVE={}\n", *yav, live);
}

}  // namespace yav::hooks
